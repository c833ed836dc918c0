// Addresses of the hub and the product site, and the loopback-only seam.
#include "app/download/hub_endpoints.h"

#include <gtest/gtest.h>

#include <QNetworkRequest>
#include <QSslConfiguration>

#include <utility>
#include <vector>

namespace {

// Messages logged while it lives: (category, type, text).
struct LoggedMessages {
  struct Message {
    QString category;
    QtMsgType type;
    QString text;
  };
  static inline std::vector<Message>* current = nullptr;
  std::vector<Message> messages;
  QtMessageHandler previous;
  LoggedMessages() {
    current = &messages;
    previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& text) {
      current->push_back({QString::fromUtf8(context.category), type, text});
    });
  }
  ~LoggedMessages() {
    qInstallMessageHandler(previous);
    current = nullptr;
  }
};

TEST(HubEndpoints, BuiltInEndpointsAreHttps) {
  const HubEndpoint hub;
  EXPECT_EQ(hub.scheme, "https");
  EXPECT_EQ(hub.host, modelHubHost);
  EXPECT_EQ(hub.repositories.size(), 3u);
  for (const QString& repository : hub.repositories) EXPECT_EQ(repository.count('/'), 1);
  EXPECT_EQ(listingURL(hub, hub.repositories[0]).toString(),
            "https://huggingface.co/api/models/" + hub.repositories[0] +
                "/tree/main?recursive=true&expand=false&limit=1000");
}

TEST(HubEndpoints, FileAddressesArePercentEncoded) {
  HubEndpoint hub;
  hub.scheme = "http";
  hub.host = "127.0.0.1";
  hub.port = 8765;
  hub.repositories = {"a/b", "c/d", "e/f"};
  const auto url = fileURL(hub, "a/b", "sub dir/x#1?.safetensors");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->toString(QUrl::FullyEncoded), "http://127.0.0.1:8765/a/b/resolve/main/sub%20dir/x%231%3F.safetensors");
  EXPECT_EQ(url->path(), "/a/b/resolve/main/sub dir/x#1?.safetensors");
}

TEST(HubEndpoints, PlainHttpOnlyToLoopback) {
  struct Row {
    const char* url;
    bool permitted;
  };
  const Row rows[] = {
      {"https://huggingface.co/x", true}, {"http://huggingface.co/x", false}, {"http://127.0.0.1:1/x", true},
      {"http://127.8.9.1/x", true},       {"http://[::1]:80/x", true},        {"http://localhost/x", true},
      {"http://10.0.0.1/x", false},       {"http://127.0.0.1.example.com/", false},
      {"ftp://127.0.0.1/x", false},       {"file:///etc/passwd", false},
  };
  for (const Row& row : rows) EXPECT_EQ(isPermittedURL(QUrl(row.url)), row.permitted) << row.url;
}

TEST(HubEndpoints, RedirectsKeepHttpsAndLoopbackRules) {
  struct Row {
    const char* from;
    const char* to;
    bool permitted;
  };
  const Row rows[] = {
      {"https://huggingface.co/a", "https://cdn.example.com/b", true},
      {"https://huggingface.co/a", "http://cdn.example.com/b", false},
      {"https://127.0.0.1:1/a", "http://127.0.0.1:2/b", false},
      {"http://127.0.0.1:1/a", "http://127.0.0.1:2/b", true},
      {"http://127.0.0.1:1/a", "http://example.com/b", false},
      {"http://127.0.0.1:1/a", "https://example.com/b", true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(isPermittedRedirect(QUrl(row.from), QUrl(row.to)), row.permitted) << row.from << " -> " << row.to;
  }
}

TEST(HubEndpoints, OverrideOriginsAreLoopbackOriginsOnly) {
  struct Row {
    const char* text;
    const char* origin;  // nullptr: refused
  };
  const Row rows[] = {
      {"http://127.0.0.1:8765", "http://127.0.0.1:8765"},
      {"http://127.0.0.1:8765/", "http://127.0.0.1:8765"},
      {"https://localhost:9000", "https://localhost:9000"},
      {" http://[::1]:8765 ", "http://[::1]:8765"},
      {"http://example.com:8765", nullptr},
      {"https://example.com", nullptr},
      {"http://127.0.0.1:8765/path", nullptr},
      {"http://user@127.0.0.1:8765", nullptr},
      {"http://127.0.0.1:8765?x=1", nullptr},
      {"ftp://127.0.0.1", nullptr},
      {"127.0.0.1:8765", nullptr},
      {"", nullptr},
  };
  for (const Row& row : rows) {
    const auto origin = loopbackOverrideOrigin(row.text);
    if (row.origin) {
      ASSERT_TRUE(origin) << row.text;
      EXPECT_EQ(origin->toString(), row.origin);
    } else {
      EXPECT_FALSE(origin) << row.text;
    }
  }
}

TEST(HubEndpoints, ExtraAuthoritiesOnlyForLoopbackHosts) {
  const QList<QSslCertificate> system = QSslConfiguration::defaultConfiguration().caCertificates();
  HubEndpoint hub;
  hub.extraCertificateAuthorities = {QSslCertificate()};  // any certificate object
  const QNetworkRequest remote = hubRequest(QUrl("https://huggingface.co/x"), hub);
  EXPECT_EQ(remote.sslConfiguration().caCertificates().size(), system.size());
  const QNetworkRequest local = hubRequest(QUrl("https://127.0.0.1:4443/x"), hub);
  EXPECT_EQ(local.sslConfiguration().caCertificates().size(), system.size() + 1);
  EXPECT_NE(local.sslConfiguration().peerVerifyMode(), QSslSocket::VerifyNone);
}

TEST(HubEndpoints, EnvironmentSeamIsReadOnceAndLoopbackOnly) {
  // Nothing in this program asked the defaults before.
  qputenv(hubURLVariable, "http://127.0.0.1:8765");
  qputenv(updateURLVariable, "http://example.com:8765");
  const HubEndpoint hub = defaultHubEndpoint();
  EXPECT_EQ(hub.scheme, "http");
  EXPECT_EQ(hub.host, "127.0.0.1");
  EXPECT_EQ(hub.port, 8765);
  EXPECT_EQ(hub.repositories, modelRepositories);
  {
    LoggedMessages log;
    EXPECT_EQ(productSiteURL().toString(), "https://pictorel.app");  // a remote host is refused
    // The refusal is logged as a warning, shown without any logging rules.
    ASSERT_EQ(log.messages.size(), 1u);
    EXPECT_EQ(log.messages[0].category, "pictorel.download");
    EXPECT_EQ(log.messages[0].type, QtWarningMsg);
    EXPECT_TRUE(log.messages[0].text.startsWith("Ignoring PICTOREL_UPDATE_URL")) << log.messages[0].text.toStdString();
  }
  qputenv(hubURLVariable, "http://127.0.0.1:9999");
  EXPECT_EQ(defaultHubEndpoint().port, 8765);
  qunsetenv(hubURLVariable);
  qunsetenv(updateURLVariable);
}

}  // namespace
