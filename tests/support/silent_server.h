#pragma once
// A server that accepts connections, reads what it is sent and never answers: the backend or
// provider that hangs.

#include <QList>
#include <QPointer>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>

class SilentServer final : public QTcpServer {
public:
    SilentServer() {
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [socket] { socket->readAll(); });
                m_sockets.append(socket);
            }
        });
    }
    bool start() { return listen(QHostAddress::LocalHost, 0); }
    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(serverPort()); }
    int connections() const { return int(m_sockets.size()); }

private:
    QList<QPointer<QTcpSocket>> m_sockets;
};
