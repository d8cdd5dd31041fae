#pragma once
// Who a connection or a request comes from: the one answer every per-address bound, realtime's
// per-address counts and the log lines key on.
//
// Without trusted_proxies that is the TCP peer. A peer named there (a balancer) is believed about
// its client, in either of two ways:
// - the connection may begin with a PROXY protocol header (version 1, text, or 2, binary: what
//   haproxy's send-proxy / send-proxy-v2 and nginx's proxy_protocol send in TCP mode); its source
//   then stands for the peer. A LOCAL or UNKNOWN header (a balancer's own health check) leaves the
//   peer as it is. A PROXY header from any other peer is refused, never read;
// - an HTTP request from a trusted peer names its client in X-Forwarded-For, or in Forwarded
//   ("for=") when it carries no X-Forwarded-For: walked from the right, the first address not itself
//   trusted is the client (the entries to its left were written by that client, which may say
//   anything). An entry that is no address stops the walk at the trusted hop that wrote it.
// From a peer not named, every such header is ignored (X-Real-IP is never read).

#include <QByteArray>
#include <QByteArrayView>
#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QString>

#include <optional>
#include <vector>

namespace clientaddress {

// The addresses and ranges of trusted_proxies ("10.0.0.5, 10.1.0.0/16, fd00::/8").
class TrustedProxies {
public:
    // A comma-separated list; none (and `error` says which entry) when an entry is not an address
    // or a range with a prefix length its family allows.
    static std::optional<TrustedProxies> parse(const QString& text, QString* error);

    bool isEmpty() const { return m_ranges.empty(); }
    // An IPv4 address matches its ranges also when written as an IPv6-mapped one, and the reverse.
    bool contains(const QHostAddress& address) const;

private:
    struct Range {
        Q_IPV6ADDR bytes;  // IPv4 as IPv6-mapped
        int prefix = 0;    // of the 128 bits
    };
    std::vector<Range> m_ranges;
};

// An address as bounds and log lines name it: IPv4 (also IPv6-mapped) dotted, IPv6 as Qt writes it.
QString text(const QHostAddress& address);

// One node of a forwarding header: "192.0.2.1", "192.0.2.1:8080", "2001:db8::1", "[2001:db8::1]" or
// "[2001:db8::1]:8080"; null for anything else ("unknown", "_hidden", a name, a scope).
QHostAddress parseNode(QByteArrayView node);

// The longest PROXY header read: version 1's 107 bytes, version 2's 16 and an address block
// with room for a balancer's usual extensions. A longer one is refused.
constexpr qsizetype kMaxProxyHeaderBytes = 16 + 1024;

struct ProxyHeader {
    enum class State {
        NeedMore,   // the bytes so far may still begin a header
        None,       // the connection does not begin with one
        Malformed,  // it begins with one that is broken or too long (`problem` says how)
        Read,       // a whole header of `length` bytes
    };
    State state = State::None;
    qsizetype length = 0;
    QHostAddress source;  // Read: the client; null for LOCAL or UNKNOWN (the peer stands)
    QString problem;
};

// The PROXY header at the start of `data` (the connection's first bytes), parsed strictly.
ProxyHeader readProxyHeader(QByteArrayView data);

// The client of a request that came over a connection from `peer` (the TCP peer, or the PROXY
// header's source), given its headers (names in lower case).
QHostAddress forRequest(const QHostAddress& peer, const TrustedProxies& trusted, const QList<QPair<QByteArray, QByteArray>>& headers);

}  // namespace clientaddress
