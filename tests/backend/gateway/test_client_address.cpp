// Who a request comes from (client_address.h): the ranges of trusted_proxies, the PROXY header
// (versions 1 and 2) and the forwarding headers, each over its edges and its malformed input.

#include "client_address.h"
#include <QTest>
#include "test_main.h"

namespace {

using clientaddress::ProxyHeader;
using ProxyState = ProxyHeader::State;
using HeaderList = QList<QPair<QByteArray, QByteArray>>;

// The length is given because the fifth byte is a NUL: built from the bare literal, the array
// would end after the first four bytes.
const QByteArray kProxyV2Signature("\r\n\r\n\0\r\nQUIT\n", 12);

// A version 2 header: `versionCommand`, `family`, then `block` as its address block.
QByteArray proxyV2(quint8 versionCommand, quint8 family, const QByteArray& block, int declared = -1) {
    // `declared` lets a row announce a length that its block does not have; a negative value takes
    // the real size.
    const int length = declared < 0 ? int(block.size()) : declared;
    // The length goes out high byte first: 2000 becomes 0x07 0xd0. With the 12 bytes of the
    // signature, these four make a fixed part of 16, which the expected lengths below add to the
    // block.
    return kProxyV2Signature + char(versionCommand) + char(family) + char(length >> 8) + char(length & 0xff) + block;
}

// Takes ints so that values above 127 can be listed without a cast; a char in a braced list would
// reject them as narrowing where char is signed. Zeros are kept as ordinary bytes.
QByteArray bytesOf(std::initializer_list<int> values) {
    QByteArray out;
    for (const int v : values) out += char(v);
    return out;
}

// For lists that the test itself writes: one that does not parse is a mistake in the test and ends
// the run. An empty list does parse, and trusts nobody.
clientaddress::TrustedProxies trustedOf(const QString& list) {
    QString error;
    const auto trusted = clientaddress::TrustedProxies::parse(list, &error);
    if (!trusted) qFatal("%s", qPrintable(error));
    return *trusted;
}

}  // namespace

// Lets the enum travel through addColumn and QFETCH. HeaderList needs no such line, as Qt
// registers lists and pairs of types it already knows.
Q_DECLARE_METATYPE(ProxyState)

class TestClientAddress final : public QObject {
    Q_OBJECT

private slots:
    // A range holds exactly the addresses under its prefix: the first address past it in either
    // direction is outside. IPv4 matches also when written IPv6-mapped; an IPv4 range holds no
    // IPv6 address.
    void trustedRangesHoldTheirAddresses_data() {
        QTest::addColumn<QString>("list");
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("trusted");
        QTest::newRow("one address") << "127.0.0.1" << "127.0.0.1" << true;
        QTest::newRow("its neighbour") << "127.0.0.1" << "127.0.0.2" << false;
        // A prefix that ends inside an octet: 127 is 01111111 and 128 is 10000000, so the 25th bit
        // alone separates this row from the next.
        QTest::newRow("/25, last inside") << "192.168.1.0/25" << "192.168.1.127" << true;
        QTest::newRow("/25, first outside") << "192.168.1.0/25" << "192.168.1.128" << false;
        QTest::newRow("/25, just below") << "192.168.1.0/25" << "192.168.0.255" << false;
        QTest::newRow("/8") << "10.0.0.0/8" << "10.255.255.255" << true;
        QTest::newRow("/8 outside") << "10.0.0.0/8" << "11.0.0.0" << false;
        QTest::newRow("host bits of the range ignored") << "10.9.9.9/8" << "10.1.2.3" << true;
        QTest::newRow("mapped peer") << "10.0.0.0/8" << "::ffff:10.1.2.3" << true;
        QTest::newRow("mapped range") << "::ffff:10.0.0.0/104" << "10.1.2.3" << true;
        QTest::newRow("IPv4 /0 holds every IPv4 address") << "0.0.0.0/0" << "203.0.113.9" << true;
        // Even a range of zero bits stays within its family.
        QTest::newRow("but no IPv6 one") << "0.0.0.0/0" << "2001:db8::1" << false;
        // The first two groups make 32 bits, so bit 33 is the top bit of the third group: clear in
        // 7fff, set in 8000.
        QTest::newRow("/33, last inside") << "2001:db8::/33" << "2001:db8:7fff:ffff::1" << true;
        QTest::newRow("/33, first outside") << "2001:db8::/33" << "2001:db8:8000::" << false;
        QTest::newRow("/128") << "::1" << "::1" << true;
        // Shows that the entries are split at the comma, that the space after it is ignored, and
        // that the two families can share a list.
        QTest::newRow("second entry") << "10.0.0.1, fd00::/8" << "fd12::7" << true;
        QTest::newRow("neither entry") << "10.0.0.1, fd00::/8" << "fe00::7" << false;
        QTest::newRow("empty list") << "" << "127.0.0.1" << false;
    }
    void trustedRangesHoldTheirAddresses() {
        QFETCH(QString, list);
        QFETCH(QString, address);
        QFETCH(bool, trusted);
        // Parses the list anew for each row, so parsing and matching are tested together.
        QCOMPARE(trustedOf(list).contains(QHostAddress(address)), trusted);
    }

    // The PROXY header: read whole and strictly, waited for while its bytes may still begin one,
    // refused when broken or longer than its bound; any other start is no header.
    void proxyHeadersAreReadStrictly_data() {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<ProxyState>("state");
        // Bytes taken up by the header alone; whatever follows belongs to the request. Checked
        // only when the state is Read.
        QTest::addColumn<int>("length");
        QTest::addColumn<QString>("source");  // empty: none (the peer stands)
        const QByteArray v1 = "PROXY TCP4 192.0.2.7 198.51.100.1 56324 443\r\n";
        // The HTTP line after the header must not be counted, so the expected length is that of v1
        // itself.
        QTest::newRow("v1 TCP4") << v1 + "GET / HTTP/1.1\r\n" << ProxyState::Read << int(v1.size()) << "192.0.2.7";
        QTest::newRow("v1 TCP6") << QByteArray("PROXY TCP6 2001:db8::7 2001:db8::1 1 65535\r\n") << ProxyState::Read << 44 << "2001:db8::7";
        // The words after UNKNOWN are skipped but still counted: 14 bytes up to the space, 5 of
        // text and 2 of line end make 21.
        QTest::newRow("v1 UNKNOWN") << QByteArray("PROXY UNKNOWN ff 00\r\n") << ProxyState::Read << 21 << "";
        QTest::newRow("v1 in part") << v1.first(20) << ProxyState::NeedMore << 0 << "";
        // A carriage return in last place may still be followed by its line feed, so this is
        // unfinished and not broken.
        QTest::newRow("v1 without its line feed") << v1.first(v1.size() - 1) << ProxyState::NeedMore << 0 << "";
        QTest::newRow("its first letters") << QByteArray("PRO") << ProxyState::NeedMore << 0 << "";
        QTest::newRow("nothing yet") << QByteArray() << ProxyState::NeedMore << 0 << "";
        QTest::newRow("an HTTP request") << QByteArray("GET / HTTP/1.1\r\n") << ProxyState::None << 0 << "";
        // Shares the P with PROXY but differs at the second byte, which settles the matter; the
        // same holds for "PU" below. Waiting here would hold up ordinary requests.
        QTest::newRow("a POST") << QByteArray("POST /rest/v1/x HTTP/1.1\r\n") << ProxyState::None << 0 << "";
        QTest::newRow("PUT, in part") << QByteArray("PU") << ProxyState::None << 0 << "";
        // The address is a good one, but of the other family than TCP4 promises.
        QTest::newRow("v1 family and address apart") << QByteArray("PROXY TCP4 2001:db8::7 198.51.100.1 1 2\r\n") << ProxyState::Malformed << 0 << "";
        QTest::newRow("v1 unknown protocol") << QByteArray("PROXY TCP5 192.0.2.7 198.51.100.1 1 2\r\n") << ProxyState::Malformed << 0 << "";
        QTest::newRow("v1 two spaces") << QByteArray("PROXY TCP4  192.0.2.7 198.51.100.1 1 2\r\n") << ProxyState::Malformed << 0 << "";
        QTest::newRow("v1 no ports") << QByteArray("PROXY TCP4 192.0.2.7 198.51.100.1\r\n") << ProxyState::Malformed << 0 << "";
        QTest::newRow("v1 port past 65535") << QByteArray("PROXY TCP4 192.0.2.7 198.51.100.1 65536 2\r\n") << ProxyState::Malformed << 0 << "";
        QTest::newRow("v1 octet past 255") << QByteArray("PROXY TCP4 192.0.2.256 198.51.100.1 1 2\r\n") << ProxyState::Malformed << 0 << "";
        // A line feed without its carriage return can no longer become a proper ending, so it is
        // refused and not waited for.
        QTest::newRow("v1 bare line feed") << QByteArray("PROXY TCP4 192.0.2.7 198.51.100.1 1 2\nGET") << ProxyState::Malformed << 0 << "";
        // 14 bytes and 100 more make 114 with no line end in sight. Past the bound the reader
        // gives up, where otherwise it would wait without end.
        QTest::newRow("v1 past 107 bytes") << "PROXY UNKNOWN " + QByteArray(100, 'x') << ProxyState::Malformed << 0 << "";
        // Exactly at the bound: 14 + 91 + 2 = 107, line end included.
        QTest::newRow("v1 of 107 bytes") << "PROXY UNKNOWN " + QByteArray(91, 'x') + "\r\n" << ProxyState::Read << 107 << "";

        // Source address, destination address and the two ports, high byte first: 0xdc04 is 56324
        // and 0x01bb is 443. Twelve bytes in all.
        const QByteArray four = bytesOf({192, 0, 2, 9, 198, 51, 100, 1, 0xdc, 0x04, 0x01, 0xbb});
        // The same layout for IPv6: 16 bytes of source, 16 of destination and 4 of ports, 36 in
        // all.
        const QByteArray six = QByteArray::fromHex("20010db8000000000000000000000009") + QByteArray(16, '\0') + bytesOf({0, 1, 0, 2});
        // The fixed 16 bytes and the block's 12 make 28; the "GET" behind them is left for the
        // request.
        QTest::newRow("v2 TCP4") << proxyV2(0x21, 0x11, four) + "GET" << ProxyState::Read << 28 << "192.0.2.9";
        QTest::newRow("v2 TCP6") << proxyV2(0x21, 0x21, six) << ProxyState::Read << 52 << "2001:db8::9";
        // Five bytes follow the addresses. They do not change the source but belong to the header,
        // so the length grows to 16 + 17 = 33.
        QTest::newRow("v2 with extensions") << proxyV2(0x21, 0x11, four + bytesOf({0x04, 0, 2, 'i', 'd'})) << ProxyState::Read << 33 << "192.0.2.9";
        QTest::newRow("v2 LOCAL") << proxyV2(0x20, 0x00, {}) << ProxyState::Read << 16 << "";
        // The addresses are present but not used: LOCAL gives no source, yet its block still has
        // to be skipped.
        QTest::newRow("v2 LOCAL with addresses") << proxyV2(0x20, 0x11, four) << ProxyState::Read << 28 << "";
        QTest::newRow("v2 unspecified family") << proxyV2(0x21, 0x00, {}) << ProxyState::Read << 16 << "";
        QTest::newRow("v2 signature in part") << kProxyV2Signature.first(10) << ProxyState::NeedMore << 0 << "";
        // Twelve of the fixed 16 bytes: the version, family and length are still to come.
        QTest::newRow("v2 signature alone") << kProxyV2Signature << ProxyState::NeedMore << 0 << "";
        QTest::newRow("v2 block in part") << proxyV2(0x21, 0x11, four).first(20) << ProxyState::NeedMore << 0 << "";
        QTest::newRow("v2 version 1") << proxyV2(0x11, 0x11, four) << ProxyState::Malformed << 0 << "";
        QTest::newRow("v2 unknown command") << proxyV2(0x22, 0x11, four) << ProxyState::Malformed << 0 << "";
        QTest::newRow("v2 datagram") << proxyV2(0x21, 0x12, four) << ProxyState::Malformed << 0 << "";
        // The family calls for 36 bytes of addresses and the block declares 12, so no later byte
        // could mend it.
        QTest::newRow("v2 block short of its family") << proxyV2(0x21, 0x21, four) << ProxyState::Malformed << 0 << "";
        // A TCP4 block shorter than its twelve bytes ends where the header ends: nothing past it is read.
        QTest::newRow("v2 TCP4 without a block") << proxyV2(0x21, 0x11, {}) + "GET " << ProxyState::Malformed << 0 << "";
        QTest::newRow("v2 TCP4 block of 11 bytes") << proxyV2(0x21, 0x11, four.first(11)) << ProxyState::Malformed << 0 << "";
        QTest::newRow("v2 TCP6 block of 35 bytes") << proxyV2(0x21, 0x21, six.first(35)) << ProxyState::Malformed << 0 << "";
        // Refused for the declared length itself. Only 12 bytes of the block are there, which
        // would otherwise read as NeedMore.
        QTest::newRow("v2 longer than read") << proxyV2(0x21, 0x11, four, 2000) << ProxyState::Malformed << 0 << "";
        // A block of 1024 bytes is still read: 12 of addresses and 1012 of filling, with the fixed
        // 16 in front, make 1040.
        QTest::newRow("v2 at its bound") << proxyV2(0x21, 0x11, four + QByteArray(1024 - 12, '\0')) << ProxyState::Read << 1040 << "192.0.2.9";
        // The first four bytes match the version 2 signature; the G in place of the NUL shows that
        // it is not one.
        QTest::newRow("line breaks, then HTTP") << QByteArray("\r\n\r\nGET / HTTP/1.1\r\n") << ProxyState::None << 0 << "";
    }
    void proxyHeadersAreReadStrictly() {
        QFETCH(QByteArray, data);
        QFETCH(ProxyState, state);
        QFETCH(int, length);
        QFETCH(QString, source);
        const ProxyHeader header = clientaddress::readProxyHeader(data);
        QCOMPARE(header.state, state);
        // A refusal has to come with a reason, though its wording is left open.
        if (state == ProxyState::Malformed) QVERIFY(!header.problem.isEmpty());
        // Length and source are compared only for a complete header; in the other states the rows
        // carry mere fillers.
        if (state != ProxyState::Read) return;
        QCOMPARE(header.length, length);
        // For UNKNOWN, LOCAL and an unspecified family, the text of the source must be empty,
        // which leaves the peer as the client.
        QCOMPARE(clientaddress::text(header.source), source);
    }

    // The client of a request from a trusted peer is the right-most forwarded address not itself
    // trusted; from any other peer, the peer. Forwarded counts only without X-Forwarded-For, and
    // X-Real-IP never.
    void forwardedClientsAreReadFromTheRight_data() {
        QTest::addColumn<QString>("peer");
        QTest::addColumn<HeaderList>("headers");
        QTest::addColumn<QString>("client");
        // Wraps one value as a single header line; rows that need several lines write out the list
        // themselves.
        const auto xff = [](const char* value) { return HeaderList{{"x-forwarded-for", value}}; };
        const auto fwd = [](const char* value) { return HeaderList{{"forwarded", value}}; };
        QTest::newRow("untrusted peer") << "203.0.113.5" << xff("198.51.100.1") << "203.0.113.5";
        QTest::newRow("untrusted peer, Forwarded") << "203.0.113.5" << fwd("for=198.51.100.1") << "203.0.113.5";
        QTest::newRow("trusted, no header") << "10.0.0.1" << HeaderList{} << "10.0.0.1";
        QTest::newRow("trusted") << "10.0.0.1" << xff("198.51.100.1") << "198.51.100.1";
        QTest::newRow("mapped trusted peer") << "::ffff:10.0.0.1" << xff("198.51.100.1") << "198.51.100.1";
        QTest::newRow("the right-most") << "10.0.0.1" << xff("192.0.2.66, 198.51.100.1") << "198.51.100.1";
        QTest::newRow("past trusted hops") << "10.0.0.1" << xff("192.0.2.66,198.51.100.1 , 10.0.0.2,10.0.0.3") << "198.51.100.1";
        // Repeated lines count as one list in the order they came, so the last line holds the
        // right-most entry.
        QTest::newRow("over two lines") << "10.0.0.1"
                                        << HeaderList{{"x-forwarded-for", "192.0.2.66"}, {"x-forwarded-for", "198.51.100.1"}}
                                        << "198.51.100.1";
        // With no untrusted address to stop at, the walk ends at the left-most hop.
        QTest::newRow("every hop trusted") << "10.0.0.1" << xff("10.0.0.3, 10.0.0.2") << "10.0.0.3";
        QTest::newRow("no address at the right") << "10.0.0.1" << xff("192.0.2.66, unknown") << "10.0.0.1";
        QTest::newRow("no address after a trusted hop") << "10.0.0.1" << xff("192.0.2.66, bogus, 10.0.0.2") << "10.0.0.2";
        // Empty entries are passed over, unlike unreadable ones, so the trailing comma does no
        // harm.
        QTest::newRow("empty entries") << "10.0.0.1" << xff("192.0.2.66, , 198.51.100.1,") << "198.51.100.1";
        QTest::newRow("with a port") << "10.0.0.1" << xff("198.51.100.1:5555") << "198.51.100.1";
        QTest::newRow("IPv6") << "10.0.0.1" << xff("2001:DB8::1") << "2001:db8::1";
        QTest::newRow("IPv6 with a port") << "10.0.0.1" << xff("[2001:db8::1]:443") << "2001:db8::1";
        // A port out of range spoils the whole entry; the address before it is not rescued.
        QTest::newRow("IPv6 bracketed, bad port") << "10.0.0.1" << xff("[2001:db8::1]:99999") << "10.0.0.1";
        QTest::newRow("mapped client") << "10.0.0.1" << xff("::ffff:198.51.100.1") << "198.51.100.1";
        QTest::newRow("Forwarded") << "10.0.0.1" << fwd("for=198.51.100.1;proto=https") << "198.51.100.1";
        QTest::newRow("Forwarded, any case") << "10.0.0.1" << fwd("proto=https;For=198.51.100.1") << "198.51.100.1";
        QTest::newRow("Forwarded, quoted IPv6") << "10.0.0.1" << fwd("for=\"[2001:db8::9]:4711\"") << "2001:db8::9";
        QTest::newRow("Forwarded, the right-most") << "10.0.0.1" << fwd("for=192.0.2.66, for=198.51.100.1;by=10.0.0.1") << "198.51.100.1";
        // A comma inside quotes does not separate elements. Split there, the value would seem to
        // end in for=192.0.2.66.
        QTest::newRow("Forwarded, comma quoted") << "10.0.0.1" << fwd("for=198.51.100.1;x=\"a,for=192.0.2.66\"") << "198.51.100.1";
        // An element without `for` hides who sent the request, so it stops the walk just as an
        // unreadable address does.
        QTest::newRow("Forwarded, element without for") << "10.0.0.1" << fwd("for=192.0.2.66, proto=https") << "10.0.0.1";
        QTest::newRow("Forwarded, hidden") << "10.0.0.1" << fwd("for=192.0.2.66, for=_hidden") << "10.0.0.1";
        // Two `for` in one element leave no single answer, so neither is taken and the peer
        // stands.
        QTest::newRow("Forwarded, two fors") << "10.0.0.1" << fwd("for=192.0.2.66;for=198.51.100.1") << "10.0.0.1";
        // Forwarded comes first in the list, so the result shows that precedence goes by name and
        // not by position.
        QTest::newRow("X-Forwarded-For over Forwarded") << "10.0.0.1"
                                                        << HeaderList{{"forwarded", "for=192.0.2.66"}, {"x-forwarded-for", "198.51.100.1"}}
                                                        << "198.51.100.1";
        QTest::newRow("X-Real-IP never") << "10.0.0.1" << HeaderList{{"x-real-ip", "198.51.100.1"}} << "10.0.0.1";
    }
    void forwardedClientsAreReadFromTheRight() {
        QFETCH(QString, peer);
        QFETCH(HeaderList, headers);
        QFETCH(QString, client);
        // One range for all rows: each 10.0.0.x address in them is a trusted hop, and the
        // documentation addresses are not.
        const auto trusted = trustedOf(QStringLiteral("10.0.0.0/24"));
        QCOMPARE(clientaddress::text(clientaddress::forRequest(QHostAddress(peer), trusted, headers)), client);
        // Without the setting every request is its peer's.
        QCOMPARE(clientaddress::text(clientaddress::forRequest(QHostAddress(peer), trustedOf({}), headers)),
                 clientaddress::text(QHostAddress(peer)));
    }
};

// The calls under test are plain functions on bytes and addresses, so no application object or
// event loop is needed.
TIVORN_TEST_APPLESS_MAIN(TestClientAddress)
#include "test_client_address.moc"
