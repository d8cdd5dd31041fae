#pragma once
// A local stand-in for the OpenAI and ElevenLabs HTTP APIs. It listens on a free loopback port,
// answers each path from a per-test queue of scripted replies in the providers' own JSON and
// binary shapes, and records every request so tests can compare what was sent key for key.
//
// Point the services at it by setting the provider base address to baseUrl(). A request for a
// path with nothing queued gets a 404 OpenAI-style error naming the path, so a missing script
// shows up as a readable failure rather than a hang.

#include "platform/json.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QPointer>
#include <QQueue>
#include <QSet>
#include <QString>

#include <optional>
#include <utility>

class QTcpServer;
class QTcpSocket;

struct FakeReply {
    int status = 200;
    QByteArray body;
    QByteArray contentType = "application/json";
    // Held back this long before answering (the client must simply wait).
    int delayMs = 0;
    // Close the connection without answering: the client sees a network failure.
    bool dropConnection = false;
    QList<std::pair<QByteArray, QByteArray>> extraHeaders{};
    // A misbehaving provider, after the status line and headers: the body one byte every
    // `dripMs` (each byte restarts a client's silence limit), ...
    int dripMs = 0;
    // ... or nothing more at all (the connection stays open), ...
    bool hangAfterHeaders = false;
    // ... or `streamedBytes` filler bytes after `body`, written as the client reads them.
    qint64 streamedBytes = 0;
    // Without a Content-Length the body ends when the connection closes.
    bool declareLength = true;
};
// Scripted replies are table columns in the data-driven tests.
Q_DECLARE_METATYPE(FakeReply)

struct RecordedRequest {
    QByteArray method;
    QString path;   // without the query
    QString target; // as sent on the request line, with the query
    QList<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;
    Json json;      // the body parsed as JSON; discarded (is_discarded()) when it is not JSON

    // First header of that name, compared without regard to case; none when absent.
    std::optional<QByteArray> header(QByteArrayView name) const;
};

// The headers the caller chose, without those the transport adds on its own.
QList<std::pair<QByteArray, QByteArray>> callerHeaders(const RecordedRequest& request);

class FakeProviderServer final : public QObject {
    Q_OBJECT

public:
    explicit FakeProviderServer(QObject* parent = nullptr);
    ~FakeProviderServer() override;

    // Listens on 127.0.0.1 with a free port; false when no port could be taken.
    bool start();
    quint16 port() const;
    // "http://127.0.0.1:<port>", without a trailing slash; append a path to it.
    QString baseUrl() const;

    // Queue a reply for a path. A path ending in "/" serves every path below it, so
    // "/text-to-speech/" answers any voice; an exact path wins over such a prefix.
    void enqueue(const QString& path, FakeReply reply);
    // Serve the same reply for every request to `path`, after the queue is used up.
    void serve(const QString& path, FakeReply reply);

    // Requests to `path` are recorded when they arrive but answered only once release(path) is
    // called (the provider still at work, for as long as a test needs); their replies are taken
    // from the queue then.
    void hold(const QString& path);
    void release(const QString& path);

    // --- Providers' reply shapes ---------------------------------------------------------------
    // A chat completion whose message content is `content` (usually JSON text).
    static FakeReply chatCompletion(const QString& content);
    // A chat completion whose content is the compact JSON text of `content`.
    static FakeReply chatCompletionJson(const Json& content);
    // A chat completion body built from a raw "choices" value (for malformed replies).
    static FakeReply chatCompletionWithChoices(const Json& choices);
    static FakeReply imageB64(const QByteArray& imageBytes);
    static FakeReply imageUrl(const QString& url);
    static FakeReply embedding(const Json& vector, const QString& model = QStringLiteral("text-embedding-3-small"));
    static FakeReply speech(const QByteArray& audioBytes);
    // {"error": {"message": ..., "type": ..., "code": ...}}; without a message the error object
    // carries only its type.
    static FakeReply openAiError(int status, const std::optional<QString>& message);
    // {"detail": <detail>}, the speech provider's error shape (detail may be text or an object).
    static FakeReply elevenLabsError(int status, const Json& body);
    static FakeReply raw(int status, const QByteArray& body, const QByteArray& contentType);
    // Misbehaving answers of a chat completion: its body one byte every `everyMs`; its headers and
    // then nothing; its body followed by `bytes` of filler (an answer as large as a test needs,
    // never held whole here), with or without a declared length.
    static FakeReply drip(int everyMs);
    static FakeReply hangAfterHeaders();
    static FakeReply oversized(qint64 bytes, bool declareLength);

    // Convenience: queue on the provider's own path.
    void enqueueChat(const QString& content) { enqueue(QStringLiteral("/chat/completions"), chatCompletion(content)); }
    void enqueueChatJson(const Json& content) { enqueue(QStringLiteral("/chat/completions"), chatCompletionJson(content)); }
    void enqueueImageB64(const QByteArray& bytes) { enqueue(QStringLiteral("/images/generations"), imageB64(bytes)); }
    // Serves `bytes` under a fresh "/files/…" address and queues an image reply pointing there.
    // Returns the address.
    QString enqueueImageByUrl(const QByteArray& bytes, const QByteArray& contentType = "image/png");
    void enqueueEmbedding(const Json& vector) { enqueue(QStringLiteral("/embeddings"), embedding(vector)); }
    void enqueueSpeech(const QByteArray& audio) { enqueue(QStringLiteral("/text-to-speech/"), speech(audio)); }

    // --- Storage objects -----------------------------------------------------------------------
    // Answers the storage API's object requests ("/storage/v1/object/<bucket>/<path>") from an
    // in-memory store, as the service does: an upload (POST, PUT) keeps the bytes and answers
    // {"Key": "<bucket>/<path>"} (an object already there is refused unless "x-upsert" is true), a
    // download gives them back or the service's "not_found" refusal, and a delete of the bucket
    // with {"prefixes": [...]} drops those objects. Replies queued or served for a path win.
    void serveStorage() { m_storage = true; }
    // An object already stored, by "<bucket>/<path>"; and what is stored there now.
    void putObject(const QString& key, const QByteArray& bytes, const QByteArray& contentType = "image/png");
    std::optional<QByteArray> object(const QString& key) const;
    QStringList objectKeys() const;

    // --- Recorded traffic ----------------------------------------------------------------------
    const QList<RecordedRequest>& requests() const { return m_requests; }
    QList<RecordedRequest> requestsTo(const QString& path) const;
    int requestCount() const { return int(m_requests.size()); }
    const RecordedRequest& lastRequest() const;
    // Forget recorded requests and queued replies (standing replies too).
    void reset();

    // Replies still queued (a test can check that every scripted reply was used).
    int pendingReplies() const;

private:
    void onNewConnection();
    void onReadyRead(QTcpSocket* socket);
    void handle(QTcpSocket* socket, RecordedRequest request);
    FakeReply takeReply(const QString& path);
    bool hasScriptedReply(const QString& path) const;
    FakeReply storageReply(const RecordedRequest& request);
    static void writeReply(QTcpSocket* socket, const FakeReply& reply);

    QTcpServer* m_server = nullptr;
    QHash<QTcpSocket*, QByteArray> m_buffers;
    QHash<QString, QQueue<FakeReply>> m_queues;
    QHash<QString, FakeReply> m_standing;
    QSet<QString> m_held;
    QList<std::pair<QPointer<QTcpSocket>, QString>> m_waiting;  // held requests: socket and path
    QList<RecordedRequest> m_requests;
    bool m_storage = false;
    QHash<QString, std::pair<QByteArray, QByteArray>> m_objects;  // key: bytes and content type
    int m_fileCounter = 0;
    qint64 m_created = 1'700'000'000;
};
