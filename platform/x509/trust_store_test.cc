#include "platform/x509/trust_store.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/env/test_env.h"
#include "platform/x509/certificate.h"
#include "platform/x509/test_certs.h"

namespace x509 {
namespace {

using testing::ReadTestCert;

class TrustStoreTest : public ::testing::Test {
 protected:
  std::string Dir() const { return tmp_.path() + "/certs/"; }
  void Write(const std::string& name, const std::string& content) {
    env::WriteTestFile(Dir() + name, content);
  }

  // Loads Dir() and records the hooks' calls as "list:", "read:" and "file:"
  // lines with the path relative to the temp dir.
  base::Result<TrustStore> Load() {
    TrustStoreHooks hooks;
    auto rel = [this](const std::string& p) { return p.substr(tmp_.path().size()); };
    hooks.on_list_error = [&, rel](const std::string& d, const base::Status& s) {
      events_.push_back("list:" + rel(d) + ":" + s.message().substr(0, 4));
    };
    hooks.on_read_error = [&, rel](const std::string& p, const base::Status& s) {
      events_.push_back("read:" + rel(p) + ":" + s.message().substr(0, 4));
    };
    hooks.on_file_read = [&, rel](const std::string& p) { events_.push_back("file:" + rel(p)); };
    return LoadTrustStore(env_, Dir(), hooks);
  }

  // Whether `cert_name` verifies against the store.
  static bool Verifies(const TrustStore& store, const std::string& cert_name) {
    base::Result<Certificate> cert = ParseFirstPemCertificate(ReadTestCert(cert_name));
    if (!cert.ok()) return false;
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store.get(), cert->get(), nullptr);
    bool ok = X509_verify_cert(ctx) == 1;
    X509_STORE_CTX_free(ctx);
    return ok;
  }

  env::TempDir tmp_;
  env::TestEnv env_;
  std::vector<std::string> events_;
};

TEST_F(TrustStoreTest, EntriesInByteOrderHiddenIncluded) {
  Write("b.pem", ReadTestCert("ca2.pem"));
  Write("a.pem", "no certificate here");
  Write("Z.pem", ReadTestCert("ca.pem"));
  Write(".hidden", ReadTestCert("inter.pem"));
  base::Result<TrustStore> store = Load();
  ASSERT_TRUE(store.ok()) << store.status().ToString();
  EXPECT_EQ(events_, (std::vector<std::string>{"file:/certs/.hidden", "file:/certs/Z.pem",
                                               "file:/certs/a.pem", "file:/certs/b.pem"}));
  EXPECT_EQ(store->size(), 3);
  EXPECT_TRUE(Verifies(*store, "client.pem"));
  EXPECT_TRUE(Verifies(*store, "client_untrusted.pem"));
}

TEST_F(TrustStoreTest, EmptyDirectoryGivesEmptyStore) {
  std::filesystem::create_directories(Dir());
  base::Result<TrustStore> store = Load();
  ASSERT_TRUE(store.ok());
  EXPECT_EQ(store->size(), 0);
  EXPECT_FALSE(Verifies(*store, "client.pem"));
  EXPECT_TRUE(events_.empty());
}

TEST_F(TrustStoreTest, SubdirectoryEndsLoadingAtThatEntry) {
  Write("a.pem", ReadTestCert("ca.pem"));
  std::filesystem::create_directories(Dir() + "m.d");
  Write("z.pem", ReadTestCert("ca2.pem"));
  base::Result<TrustStore> store = Load();
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.status().message(), "read " + Dir() + "m.d: is a directory");
  EXPECT_EQ(events_, (std::vector<std::string>{"file:/certs/a.pem", "read:/certs/m.d:read"}));
}

TEST_F(TrustStoreTest, DanglingLinkEndsLoading) {
  Write("a.pem", ReadTestCert("ca.pem"));
  ASSERT_EQ(::symlink((tmp_.path() + "/gone").c_str(), (Dir() + "b.pem").c_str()), 0);
  base::Result<TrustStore> store = Load();
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.status().message(), "open " + Dir() + "b.pem: no such file or directory");
  EXPECT_EQ(events_.back(), "read:/certs/b.pem:open");
}

TEST_F(TrustStoreTest, MissingDirectory) {
  base::Result<TrustStore> store = Load();
  ASSERT_FALSE(store.ok());
  EXPECT_TRUE(store.status().IsNotFound());
  EXPECT_EQ(store.status().message(), "open " + Dir() + ": no such file or directory");
  EXPECT_EQ(events_, (std::vector<std::string>{"list:/certs/:open"}));
}

TEST_F(TrustStoreTest, OnlyHeaderlessParsableCertificateBlocksAreAdded) {
  std::string ca = ReadTestCert("ca.pem");
  std::string with_header = ca;
  with_header.insert(with_header.find('\n') + 1, "Comment: kept out\n\n");
  std::string relabelled = ReadTestCert("inter.pem");
  relabelled.replace(relabelled.find("BEGIN CERTIFICATE"), 17, "BEGIN X509 CERTIFICATE");
  relabelled.replace(relabelled.find("END CERTIFICATE"), 15, "END X509 CERTIFICATE");
  std::string garbage = "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n";

  struct Case {
    const char* name;
    std::string pem;
    int want;
  } cases[] = {
      {"three certificates", ca + ReadTestCert("ca2.pem") + ReadTestCert("inter.pem"), 3},
      {"certificate with header lines", with_header, 0},
      {"other label", relabelled, 0},
      {"not DER", garbage + ca, 1},
      {"private key", ReadTestCert("client.key"), 0},
      {"text around", "leading text\n" + ca + "trailing text\n", 1},
  };
  for (const Case& c : cases) {
    TrustStore store;
    EXPECT_EQ(store.AppendCertsFromPem(c.pem), c.want) << c.name;
    EXPECT_EQ(store.size(), c.want) << c.name;
  }
}

// A filled store is shared by handshakes on several threads; none of them
// may change what the others read (ThreadSanitizer checks this one). Each
// round starts from a fresh store, whose certificates nobody used yet.
TEST_F(TrustStoreTest, ConcurrentVerificationsShareOneStore) {
  const std::string server = ReadTestCert("server_name.pem");
  for (int round = 0; round < 20; ++round) {
    TrustStore store;
    ASSERT_EQ(store.AppendCertsFromPem(ReadTestCert("ca.pem")), 1);
    std::atomic<bool> go{false};
    std::atomic<int> verified{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        base::Result<Certificate> cert = ParseFirstPemCertificate(server);
        while (!go) std::this_thread::yield();
        // As a TLS client checks a server: every store entry is an anchor.
        X509_STORE_CTX* ctx = X509_STORE_CTX_new();
        X509_STORE_CTX_init(ctx, store.get(), cert->get(), nullptr);
        X509_STORE_CTX_set_default(ctx, "ssl_server");
        X509_VERIFY_PARAM_set_flags(X509_STORE_CTX_get0_param(ctx), X509_V_FLAG_PARTIAL_CHAIN);
        verified += X509_verify_cert(ctx) == 1;
        X509_STORE_CTX_free(ctx);
      });
    }
    go = true;
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(verified, 4) << "round " << round;
  }
}

}  // namespace
}  // namespace x509
