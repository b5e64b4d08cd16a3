// TLS sessions over loopback with a generated certificate, and the
// certificate checks administration relies on.
#include "support/tls.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "platform/files.h"
#include "platform/net.h"
#include "support/directories.h"
#include "support/support_state.h"

namespace {

class TlsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = "/tmp/smsgw-tls-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        tmp_ = tmpl;
        ASSERT_EQ(::setenv("SMSGW_HOME", tmp_.c_str(), 1), 0);
        support::reset_support_for_tests();
        support::sslTermLib();
        ASSERT_NE(support::sslInitLib(), 0);
        listener_ = platform::tcp_listen("127.0.0.1", 0, 16, &port_);
        ASSERT_TRUE(listener_.valid());
    }
    void TearDown() override {
        support::sslTermLib();
        ::unsetenv("SMSGW_HOME");
        support::reset_support_for_tests();
        std::error_code ec;
        std::filesystem::remove_all(tmp_, ec);
    }

    platform::Socket connect() { return platform::tcp_connect("127.0.0.1", port_, 5000); }
    platform::Socket accept() { return platform::tcp_accept(listener_, 5000); }

    // Reads exactly n bytes through the session, polling only when no
    // decrypted data is already waiting.
    static std::string recv_n(support::SslSession* s, int fd, size_t n) {
        std::string out;
        char buf[4096];
        for (int guard = 0; out.size() < n && guard < 100000; ++guard) {
            if (!support::sslDataPending(s) && platform::wait_readable(fd, 5000) <= 0) break;
            long r = support::sslRecv(s, buf, std::min(sizeof buf, n - out.size()));
            if (r <= 0) break;
            out.append(buf, size_t(r));
        }
        return out;
    }

    std::string tmp_;
    platform::Socket listener_;
    uint16_t port_ = 0;
};

TEST_F(TlsTest, CertificateGenerationAndChecks) {
    EXPECT_EQ(support::sslServerCertExists(), 0);
    EXPECT_EQ(support::sslSignedCertExists(), 0);
    std::string err;
    {
        platform::Socket c = connect();
        platform::Socket s = accept();
        EXPECT_EQ(support::sslAcceptSession(s.fd(), err, 300), nullptr);
        EXPECT_NE(err.find("No server certificate"), std::string::npos) << err;
    }

    ASSERT_NE(
        support::sslGenerateCertificate("gw.example.test", support::CertKeyType::Rsa2048, &err), 0)
        << err;
    EXPECT_EQ(support::sslCertificatePath(), support::GetPrivateDataDirectory() + "SSLCERT.PEM");
    EXPECT_EQ(support::sslKeyPath(), support::GetPrivateDataDirectory() + "SSLKEY.PEM");
    EXPECT_EQ(support::sslServerCertExists(), 1);
    EXPECT_EQ(support::sslSignedCertExists(), 0);  // self-signed
    struct stat st;
    ASSERT_EQ(::stat(support::sslKeyPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string cert = platform::read_file(support::sslCertificatePath()).value_or("");
    EXPECT_EQ(cert.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
    std::string rsa_key = platform::read_file(support::sslKeyPath()).value_or("");
    EXPECT_EQ(rsa_key.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);

    // A key that does not belong to the certificate: not installed.
    ASSERT_NE(support::sslGenerateCertificate("", support::CertKeyType::EcP256, &err), 0) << err;
    EXPECT_EQ(support::sslServerCertExists(), 1);
    ASSERT_TRUE(platform::replace_file(support::sslKeyPath(), rsa_key));
    EXPECT_EQ(support::sslServerCertExists(), 0);
    // Garbage instead of a certificate.
    ASSERT_TRUE(platform::replace_file(support::sslCertificatePath(), "not a certificate\n"));
    EXPECT_EQ(support::sslServerCertExists(), 0);
    EXPECT_EQ(support::sslSignedCertExists(), 0);
}

class TlsSessionTest : public TlsTest,
                       public ::testing::WithParamInterface<support::CertKeyType> {};

TEST_P(TlsSessionTest, ClientAndServerTalkOverLoopback) {
    std::string err;
    ASSERT_NE(support::sslGenerateCertificate("localhost", GetParam(), &err), 0) << err;
    const std::string big(300000, 'x');

    auto server = std::async(std::launch::async, [&]() -> std::string {
        platform::Socket s = accept();
        if (!s) return "accept failed";
        std::string e;
        support::SslSessionPtr ss = support::sslAcceptSession(s.fd(), e);
        if (!ss) return "handshake: " + e;
        if (::fcntl(s.fd(), F_GETFL) & O_NONBLOCK) return "socket left non-blocking";
        std::string hello = recv_n(ss.get(), s.fd(), 5);
        std::string payload = recv_n(ss.get(), s.fd(), big.size());
        if (hello != "hello" || payload != big) return "server got wrong bytes";
        std::string reply = "0123456789" + std::string(90, 'r');
        if (support::sslSend(ss.get(), reply.data(), reply.size()) != long(reply.size()))
            return "send failed";
        // The client's close notification reads as an orderly close.
        char c;
        if (platform::wait_readable(s.fd(), 5000) <= 0) return "no close";
        long r = support::sslRecv(ss.get(), &c, 1);
        support::sslFreeSession(ss);
        return r == 0 ? "ok" : "close read " + std::to_string(r);
    });

    platform::Socket c = connect();
    ASSERT_TRUE(c.valid());
    support::SslSessionPtr cs = support::sslInitSession(c.fd(), err);
    ASSERT_NE(cs, nullptr) << err;
    EXPECT_TRUE(err.empty());
    EXPECT_FALSE(::fcntl(c.fd(), F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(support::sslSend(cs.get(), "hello", 5), 5);
    EXPECT_EQ(support::sslSend(cs.get(), big.data(), big.size()), long(big.size()));

    // One record of 100 bytes read 10 at a time: the rest waits decrypted.
    ASSERT_GT(platform::wait_readable(c.fd(), 5000), 0);
    char buf[10];
    ASSERT_EQ(support::sslRecv(cs.get(), buf, sizeof buf), 10);
    EXPECT_EQ(std::string(buf, 10), "0123456789");
    EXPECT_NE(support::sslDataPending(cs.get()), 0);
    EXPECT_EQ(recv_n(cs.get(), c.fd(), 90), std::string(90, 'r'));
    EXPECT_EQ(support::sslDataPending(cs.get()), 0);
    support::sslFreeSession(cs);
    EXPECT_EQ(cs, nullptr);
    EXPECT_EQ(server.get(), "ok");
    // Invalid arguments fail cleanly.
    EXPECT_EQ(support::sslSend(nullptr, "x", 1), -1);
    EXPECT_EQ(support::sslRecv(nullptr, buf, 1), -1);
    EXPECT_EQ(support::sslDataPending(nullptr), 0);
}

INSTANTIATE_TEST_SUITE_P(KeyTypes, TlsSessionTest,
                         ::testing::Values(support::CertKeyType::Rsa2048,
                                           support::CertKeyType::EcP256),
                         [](const ::testing::TestParamInfo<support::CertKeyType>& info) {
                             return info.param == support::CertKeyType::Rsa2048 ? "Rsa2048"
                                                                                : "EcP256";
                         });

TEST_F(TlsTest, FailedHandshakesReportAReason) {
    std::string err;
    ASSERT_NE(support::sslGenerateCertificate("localhost", support::CertKeyType::EcP256, &err), 0);

    enum class Peer { PlainText, ClosesAtOnce, Silent };
    struct Case {
        const char* label;
        Peer peer;
        bool server_side;  // the gateway end under test accepts (else connects)
        const char* want;  // part of the error text
    };
    const Case cases[] = {
        {"plain HTTP to the TLS listener", Peer::PlainText, true, "SSL handshake failed"},
        {"client hangs up", Peer::ClosesAtOnce, true, "SSL handshake failed"},
        {"client says nothing", Peer::Silent, true, "timed out"},
        {"plain-text server", Peer::PlainText, false, "SSL handshake failed"},
        {"server hangs up", Peer::ClosesAtOnce, false, "SSL handshake failed"},
        {"server says nothing", Peer::Silent, false, "timed out"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        platform::Socket c = connect();
        platform::Socket s = accept();
        ASSERT_TRUE(c.valid() && s.valid());
        platform::Socket& mine = k.server_side ? s : c;
        platform::Socket& peer = k.server_side ? c : s;
        if (k.peer == Peer::PlainText) {
            const char junk[] = "GET / HTTP/1.0\r\n\r\nHTTP/1.0 400 Bad\r\n\r\n";
            ASSERT_GT(platform::send_all(peer.fd(), junk, sizeof junk - 1, 1000), 0);
        } else if (k.peer == Peer::ClosesAtOnce) {
            peer.close();
        }
        std::string e;
        support::SslSessionPtr ss = k.server_side ? support::sslAcceptSession(mine.fd(), e, 300)
                                                  : support::sslInitSession(mine.fd(), e, 300);
        EXPECT_EQ(ss, nullptr);
        EXPECT_NE(e.find(k.want), std::string::npos) << e;
    }
    std::string e;
    EXPECT_EQ(support::sslInitSession(-1, e), nullptr);
    EXPECT_FALSE(e.empty());
}

TEST_F(TlsTest, PeerVanishingMidSessionIsAnErrorNotASignal) {
    std::string err;
    ASSERT_NE(support::sslGenerateCertificate("localhost", support::CertKeyType::EcP256, &err), 0);
    auto server = std::async(std::launch::async, [&] {
        platform::Socket s = accept();
        std::string e;
        support::SslSessionPtr ss = support::sslAcceptSession(s.fd(), e);
        return ss != nullptr;  // then the socket closes without a notification
    });
    platform::Socket c = connect();
    support::SslSessionPtr cs = support::sslInitSession(c.fd(), err);
    ASSERT_NE(cs, nullptr) << err;
    ASSERT_TRUE(server.get());
    // Reading sees the close; writing into the dead connection fails with
    // -1 instead of killing the process with SIGPIPE.
    ASSERT_GT(platform::wait_readable(c.fd(), 5000), 0);
    char buf[16];
    EXPECT_EQ(support::sslRecv(cs.get(), buf, sizeof buf), 0);
    std::string chunk(65536, 'z');
    long r = 0;
    for (int i = 0; i < 50 && r >= 0; ++i)
        r = support::sslSend(cs.get(), chunk.data(), chunk.size());
    EXPECT_EQ(r, -1);
    support::sslFreeSession(cs);
}

}  // namespace

namespace {

// A client that asks for verification connects only to a server whose
// certificate chains to its CA file and names the host it asked for.
TEST_F(TlsTest, ClientVerifiesServerCertificateWhenAsked) {
    std::string err;
    ASSERT_NE(support::sslGenerateCertificate("smsc.example.test", support::CertKeyType::EcP256,
                                              &err),
              0)
        << err;
    const std::string own_ca = support::sslCertificatePath();
    // A second self-signed certificate, not the server's, as a foreign CA.
    const std::string other_ca = own_ca + ".other";
    {
        ASSERT_NE(support::sslGenerateCertificate("other.test", support::CertKeyType::EcP256, &err),
                  0);
        ASSERT_TRUE(platform::replace_file(other_ca, platform::read_file(own_ca).value_or("")));
        ASSERT_NE(support::sslGenerateCertificate("smsc.example.test",
                                                  support::CertKeyType::EcP256, &err),
                  0);
    }
    struct Case {
        std::string ca, host;
        bool connects;
        const char* error_part;
    } cases[] = {
        {own_ca, "smsc.example.test", true, ""},
        {own_ca, "", true, ""},
        {own_ca, "wrong.example.test", false, "Certificate verification failed: "},
        {other_ca, "smsc.example.test", false, "Certificate verification failed: "},
        {own_ca + ".missing", "smsc.example.test", false, "Cannot load the CA certificates"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ca + " " + c.host);
        auto server = std::async(std::launch::async, [&] {
            platform::Socket s = accept();
            std::string e;
            support::SslSessionPtr ss = support::sslAcceptSession(s.fd(), e, 3000);
            return ss != nullptr;
        });
        platform::Socket cl = connect();
        ASSERT_TRUE(cl.valid());
        std::string e;
        support::SslSessionPtr cs =
            support::sslInitSession(cl.fd(), e, support::SslVerify{c.ca, c.host}, 3000);
        EXPECT_EQ(cs != nullptr, c.connects) << e;
        EXPECT_NE(e.find(c.error_part), std::string::npos) << e;
        if (cs) support::sslFreeSession(cs);
        cl.close();
        server.wait();
    }
    // Without verification the same client connects to any of them.
    auto server = std::async(std::launch::async, [&] {
        platform::Socket s = accept();
        std::string e;
        return support::sslAcceptSession(s.fd(), e, 3000) != nullptr;
    });
    platform::Socket cl = connect();
    support::SslSessionPtr cs = support::sslInitSession(cl.fd(), err, 3000);
    EXPECT_NE(cs, nullptr) << err;
    if (cs) support::sslFreeSession(cs);
    cl.close();
    server.wait();
}

}  // namespace
