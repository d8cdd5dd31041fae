/*
 * Works out a client's address from a connection's first bytes and from a request's forwarding
 * headers. readProxyHeader chooses the text or binary reader by the first byte; each reports a
 * state and, once the header is whole, how many bytes it takes up. TrustedProxies keeps its ranges
 * as 128-bit prefixes, so IPv4 and IPv6 share one comparison. forRequest uses those ranges and
 * parseNode to walk the forwarding entries. No parsing state is kept between calls, so after
 * NeedMore the data must be passed again from its first byte.
 */
#include "client_address.h"

#include <QByteArrayList>

#include <cstring>

namespace clientaddress {

namespace {

constexpr qsizetype kMaxV1Bytes = 107;  // "PROXY TCP6 " and two full IPv6 addresses and ports, with CRLF
const QByteArray kV1Prefix = QByteArrayLiteral("PROXY ");
// The length is given because the fifth byte is NUL: built from the literal alone, the array would
// end after four bytes.
const QByteArray kV2Signature("\r\n\r\n\0\r\nQUIT\n", 12);

// Decimal digits only, no leading zero (but "0"), at most `maxDigits`; none otherwise.
std::optional<quint32> decimal(QByteArrayView text, int maxDigits) {
    if (text.isEmpty() || text.size() > maxDigits || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    quint32 n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // Cannot overflow: the callers allow at most five digits, so n stays at or below 99999.
        n = n * 10 + quint32(c - '0');
    }
    return n;
}

// Four dotted decimal octets, nothing else (no short forms, no octal-looking leading zeros).
QHostAddress ipv4(QByteArrayView text) {
    quint32 value = 0;
    int parts = 0;
    for (QByteArrayView rest = text;; ++parts) {
        const qsizetype dot = rest.indexOf('.');
        const auto octet = decimal(dot < 0 ? rest : rest.first(dot), 3);
        if (!octet || *octet > 255 || parts == 4) return {};
        value = (value << 8) | *octet;
        if (dot < 0) break;
        rest = rest.sliced(dot + 1);
    }
    return parts == 3 ? QHostAddress(value) : QHostAddress();
}

// An IPv6 address in its textual form, without brackets or a scope.
QHostAddress ipv6(QByteArrayView text) {
    if (text.isEmpty() || !text.contains(':')) return {};
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.')) return {};
    const QHostAddress address(QString::fromLatin1(text));
    return address.protocol() == QAbstractSocket::IPv6Protocol ? address : QHostAddress();
}

bool isPort(QByteArrayView text) {
    const auto port = decimal(text, 5);
    return port && *port <= 65535;
}

Q_IPV6ADDR bytesOf(const QHostAddress& address) {
    bool v4 = false;
    const quint32 four = address.toIPv4Address(&v4);
    if (!v4) return address.toIPv6Address();
    Q_IPV6ADDR out{};
    out[10] = out[11] = 0xff;
    for (int i = 0; i < 4; ++i) out[12 + i] = quint8(four >> (24 - 8 * i));
    return out;
}

ProxyHeader malformed(const char* problem) {
    ProxyHeader header;
    header.state = ProxyHeader::State::Malformed;
    header.problem = QString::fromLatin1(problem);
    return header;
}

ProxyHeader needMore() {
    ProxyHeader header;
    header.state = ProxyHeader::State::NeedMore;
    return header;
}

ProxyHeader read(qsizetype length, QHostAddress source = {}) {
    ProxyHeader header;
    header.state = ProxyHeader::State::Read;
    header.length = length;
    header.source = std::move(source);
    return header;
}

// "PROXY TCP4 192.0.2.1 198.51.100.1 56324 443\r\n", "PROXY TCP6 …", "PROXY UNKNOWN…\r\n".
ProxyHeader readV1(QByteArrayView data) {
    // The CRLF must lie wholly within the first 107 bytes; anything after that is not searched.
    const qsizetype end = data.first(std::min(data.size(), kMaxV1Bytes)).indexOf("\r\n");
    if (end < 0) {
        for (qsizetype i = 0; i < std::min(data.size(), kMaxV1Bytes); ++i) {
            const char c = data[i];
            // A CR as the last byte received may be the first half of a CRLF split between two
            // reads, so it is not yet an error.
            const bool lastCr = c == '\r' && i == data.size() - 1;
            if ((c < 0x20 || c > 0x7e) && !lastCr) return malformed("a PROXY header line holds a character it may not");
        }
        return data.size() >= kMaxV1Bytes ? malformed("a PROXY header line is longer than 107 bytes") : needMore();
    }
    // For the TCP4 line above, the CRLF is at index 43, the split gives five fields and the
    // header's length is 45.
    const QByteArrayList fields = data.sliced(kV1Prefix.size(), end - kV1Prefix.size()).toByteArray().split(' ');
    // Tested before the field count, because whatever follows UNKNOWN on the line is ignored.
    if (fields.front() == "UNKNOWN") return read(end + 2);
    const bool four = fields.front() == "TCP4";
    if (!four && fields.front() != "TCP6") return malformed("a PROXY header names an unknown protocol");
    if (fields.size() != 5) return malformed("a PROXY header must name two addresses and two ports");
    const QHostAddress source = four ? ipv4(fields[1]) : ipv6(fields[1]);
    const QHostAddress destination = four ? ipv4(fields[2]) : ipv6(fields[2]);
    if (source.isNull() || destination.isNull()) return malformed("a PROXY header's address does not match its protocol");
    if (!isPort(fields[3]) || !isPort(fields[4])) return malformed("a PROXY header's port is not a port");
    return read(end + 2, source);
}

// The binary form: the signature, version and command, family, the address block's length and
// the block (source and destination addresses and ports, then extensions, which are skipped).
ProxyHeader readV2(QByteArrayView data) {
    // The fixed part is 16 bytes: the signature's 12, one for version and command, one for family,
    // two for the block's length.
    if (data.size() < 16) return needMore();
    const quint8 versionCommand = quint8(data[12]);
    const quint8 family = quint8(data[13]);
    // The block's length is big-endian and leaves out the fixed part: bytes 00 0c mean 12, so the
    // header is 28 bytes long.
    const qsizetype length = 16 + ((qsizetype(quint8(data[14])) << 8) | quint8(data[15]));
    if (versionCommand >> 4 != 2) return malformed("a PROXY header of an unknown version");
    const int command = versionCommand & 0x0f;
    if (command > 1) return malformed("a PROXY header with an unknown command");
    // Unspecified, or a stream over IPv4, IPv6 or a local socket.
    if (family != 0x00 && family != 0x11 && family != 0x21 && family != 0x31) return malformed("a PROXY header of an unknown family");
    // Checked before waiting for the rest, so a header announcing too long a block is refused at
    // once instead of being buffered.
    if (length > kMaxProxyHeaderBytes) return malformed("a PROXY header is longer than the gateway reads");
    if (data.size() < length) return needMore();
    if (command == 0 || family == 0x00 || family == 0x31) return read(length);  // LOCAL, or no client address to give
    // The block was received in full by now, so the size checks below are enough to keep the
    // address reads inside `data`. Bytes beyond the addresses and ports still count in `length`
    // and are skipped with it.
    const qsizetype block = length - 16;
    const auto* bytes = reinterpret_cast<const quint8*>(data.data()) + 16;
    if (family == 0x11) {
        // Two 4-byte addresses and two 2-byte ports.
        if (block < 12) return malformed("a PROXY header's address block is too short");
        return read(length, QHostAddress((quint32(bytes[0]) << 24) | (quint32(bytes[1]) << 16) | (quint32(bytes[2]) << 8) | bytes[3]));
    }
    // Two 16-byte addresses and two 2-byte ports.
    if (block < 36) return malformed("a PROXY header's address block is too short");
    Q_IPV6ADDR six;
    std::memcpy(six.c, bytes, 16);
    return read(length, QHostAddress(six));
}

// The Forwarded header's "for" of each element, left to right; an element without one (or with
// two) gives an empty node, which is no address.
QByteArrayList forwardedNodes(const QByteArray& value) {
    QByteArrayList nodes;
    QByteArray element;
    bool quoted = false;
    // Closes the element gathered so far. Blank elements, as between two commas, add no node, but
    // one without a usable "for" adds an empty node, which stops forRequest's walk there instead
    // of letting it pass to entries further left.
    const auto endElement = [&] {
        if (!element.trimmed().isEmpty()) {
            QByteArray node;
            int found = 0;
            for (const QByteArray& pair : element.split(';')) {
                const qsizetype eq = pair.indexOf('=');
                if (eq < 0 || pair.first(eq).trimmed().toLower() != "for") continue;
                node = pair.sliced(eq + 1).trimmed();
                ++found;
            }
            if (node.size() >= 2 && node.startsWith('"') && node.endsWith('"')) node = node.sliced(1, node.size() - 2);
            // A node with a backslash escape is not unescaped but given as empty.
            nodes.append(found == 1 && !node.contains('\\') ? node : QByteArray());
        }
        element.clear();
    };
    for (const char c : value) {
        if (c == '"') quoted = !quoted;
        // A comma inside quotes belongs to the value, so it does not end the element.
        if (c == ',' && !quoted) endElement();
        else if (c == ';' && quoted) element += '\x01';  // kept apart from a pair's end (no address holds it)
        else element += c;
    }
    // The last element has no comma after it.
    endElement();
    return nodes;
}

}  // namespace

std::optional<TrustedProxies> TrustedProxies::parse(const QString& text, QString* error) {
    TrustedProxies out;
    for (const QString& item : text.split(',', Qt::SkipEmptyParts)) {
        const QByteArray entry = item.trimmed().toLatin1();
        if (entry.isEmpty()) continue;
        const qsizetype slash = entry.indexOf('/');
        const QByteArrayView addressText = slash < 0 ? QByteArrayView(entry) : QByteArrayView(entry).first(slash);
        QHostAddress address = ipv4(addressText);
        const bool four = !address.isNull();
        if (!four) address = ipv6(addressText);
        const int bits = four ? 32 : 128;
        // An entry without a slash is a single address, so its whole length must match.
        std::optional<quint32> prefix = quint32(bits);
        if (slash >= 0) prefix = decimal(QByteArrayView(entry).sliced(slash + 1), 3);
        if (address.isNull() || !prefix || *prefix > quint32(bits)) {
            *error = QStringLiteral("configuration: trusted_proxies holds \"%1\", which is neither an address nor a range "
                                    "(address/prefix length, at most 32 for IPv4 and 128 for IPv6)")
                         .arg(item.trimmed());
            return std::nullopt;
        }
        out.m_ranges.push_back({bytesOf(address), int(*prefix) + (four ? 96 : 0)});
    }
    return out;
}

bool TrustedProxies::contains(const QHostAddress& address) const {
    if (address.isNull()) return false;
    const Q_IPV6ADDR bytes = bytesOf(address);
    for (const Range& range : m_ranges) {
        const int whole = range.prefix / 8;
        const int rest = range.prefix % 8;
        if (std::memcmp(bytes.c, range.bytes.c, std::size_t(whole)) != 0) continue;
        if (rest == 0) return true;
        const quint8 mask = quint8(0xff << (8 - rest));
        if ((bytes[whole] & mask) == (range.bytes[whole] & mask)) return true;
    }
    return false;
}

// Both spellings of an IPv4 address give the same text, so a client is not counted under two keys.
QString text(const QHostAddress& address) {
    bool v4 = false;
    const quint32 four = address.toIPv4Address(&v4);
    return v4 ? QHostAddress(four).toString() : address.toString();
}

QHostAddress parseNode(QByteArrayView node) {
    if (node.startsWith('[')) {
        const qsizetype close = node.indexOf(']');
        if (close < 0) return {};
        const QByteArrayView after = node.sliced(close + 1);
        if (!after.isEmpty() && !(after.startsWith(':') && isPort(after.sliced(1)))) return {};
        return ipv6(node.sliced(1, close - 1));
    }
    const qsizetype colon = node.indexOf(':');
    // Exactly one colon can only be IPv4 with a port, as an IPv6 address has at least two; an IPv6
    // port therefore needs the brackets.
    if (colon >= 0 && node.lastIndexOf(':') == colon) {  // IPv4 with a port
        if (!isPort(node.sliced(colon + 1))) return {};
        return ipv4(node.first(colon));
    }
    return colon >= 0 ? ipv6(node) : ipv4(node);
}

ProxyHeader readProxyHeader(QByteArrayView data) {
    if (data.isEmpty()) return needMore();
    const QByteArray& signature = data[0] == 'P' ? kV1Prefix : kV2Signature;
    // Only the bytes received so far are compared: "PRO" matches and asks for more, while "POST"
    // differs at its second byte and is no header.
    const qsizetype compared = std::min(data.size(), signature.size());
    if (QByteArrayView(signature).first(compared) != data.first(compared)) return ProxyHeader{};
    if (compared < signature.size()) return needMore();
    return data[0] == 'P' ? readV1(data) : readV2(data);
}

QHostAddress forRequest(const QHostAddress& peer, const TrustedProxies& trusted, const QList<QPair<QByteArray, QByteArray>>& headers) {
    if (!trusted.contains(peer)) return peer;
    QByteArrayList nodes;
    // Repeated header lines are joined in the order received, so the rightmost entry of the last
    // line is the nearest hop.
    for (const auto& [name, value] : headers)
        if (name == "x-forwarded-for")
            for (const QByteArray& node : value.split(','))
                if (!node.trimmed().isEmpty()) nodes.append(node.trimmed());
    // Forwarded only when no balancer wrote X-Forwarded-For: what a client sends in the one its
    // balancer does not write passes through untouched.
    if (nodes.isEmpty())
        for (const auto& [name, value] : headers)
            if (name == "forwarded") nodes += forwardedNodes(value);
    QHostAddress client = peer;
    for (qsizetype i = nodes.size() - 1; i >= 0; --i) {
        const QHostAddress hop = parseNode(nodes[i]);
        if (hop.isNull()) break;  // the trusted hop on its right did not say who its client was
        client = hop;
        if (!trusted.contains(hop)) break;
    }
    return client;
}

}  // namespace clientaddress
