#include "oxaapi/dburl.h"

#include <gtest/gtest.h>

#include "base/url.h"

namespace oxa {
namespace {

TEST(dburl, refusesotherforms) {
    dburl u;
    std::string err;
    const char* bad[] = {
        "",
        "/tmp/x.db",
        "sqlite:/tmp/x.db",
        "sqlite://remote/tmp/x.db",
        "sqlite://localhost",
        "sqlite://localhost/",
        "sqlite://localhost/tmp/",
        "sqlite://localhost/tmp/x%2",
        "sqlite://localhost/tmp/x%zz.db",
        "sqlite://localhost/tmp/x%00.db",
        "mysql://localhost/db",
        "postgresql://localhost",
        "postgresql://localhost/",
        "postgresql:///db",
        "postgresql://localhost:0/db",
        "postgresql://localhost:65536/db",
        "postgresql://localhost:54x/db",
        "postgresql://[::1/db",
        "postgresql://u:p%zz@localhost/db",
        "postgresql://localhost/db?=x",
        "postgresql://localhost/a/b",
    };
    for (const char* t : bad) {
        EXPECT_FALSE(parsedburl(t, &u, &err)) << t;
        EXPECT_FALSE(err.empty()) << t;
    }
}

// The link configuration checks the URL with the endpoint parser, which
// wants a scheme and a host that resolves.
TEST(dburl, acceptsapathonlocalhostthattheendpointparserpasses) {
    const char* text = "sqlite://localhost/var/lib/quorvane/rt.db";
    zo::url e;
    ASSERT_TRUE(e.parse(text));
    EXPECT_EQ(e.scheme.view(), "sqlite");
    EXPECT_EQ(e.port, 0);
    EXPECT_FALSE(e.ipv4.empty() && e.ipv6.empty());
    dburl u;
    std::string err;
    ASSERT_TRUE(parsedburl(text, &u, &err)) << err;
    EXPECT_EQ(u.scheme, "sqlite");
    EXPECT_EQ(u.path, "/var/lib/quorvane/rt.db");
    EXPECT_EQ(u.path, "/" + std::string(e.path.view()));
    // Scheme and host in any case; the path decoded, the query dropped.
    ASSERT_TRUE(parsedburl("SQLite://LocalHost/tmp/a%20b.db?mode=x", &u, &err)) << err;
    EXPECT_EQ(u.path, "/tmp/a b.db");
}

TEST(dburl, readsserverurls) {
    struct {
        const char* text;
        const char *host, *user, *password, *db;
        uint16_t port;
        bool haspassword;
        const char* params;  // k=v;...
    } cases[] = {
        {"postgresql://127.0.0.1:5433/plant", "127.0.0.1", "", "", "plant", 5433, false, ""},
        {"Postgres://qv:s%40cr%3At@db.example:6000/rt%20db?sslmode=require&retention_days=90",
         "db.example", "qv", "s@cr:t", "rt db", 6000, true, "sslmode=require;retention_days=90;"},
        {"postgresql://qv:@[::1]:5432/x", "::1", "qv", "", "x", 5432, true, ""},
        {"postgresql://qv@%2Fvar%2Frun%2Fpostgresql/x?host=%2Ftmp&a", "/var/run/postgresql", "qv",
         "", "x", 0, false, "host=/tmp;a=;"},
    };
    for (const auto& c : cases) {
        dburl u;
        std::string err;
        ASSERT_TRUE(parsedburl(c.text, &u, &err)) << c.text << ": " << err;
        EXPECT_EQ(u.scheme, "postgresql");
        EXPECT_EQ(u.host, c.host) << c.text;
        EXPECT_EQ(u.user, c.user) << c.text;
        EXPECT_EQ(u.password, c.password) << c.text;
        EXPECT_EQ(u.haspassword, c.haspassword) << c.text;
        EXPECT_EQ(u.dbname, c.db) << c.text;
        EXPECT_EQ(u.port, c.port) << c.text;
        std::string params;
        for (const auto& [k, v] : u.params) params += k + "=" + v + ";";
        EXPECT_EQ(params, c.params) << c.text;
    }
    // A password never reaches a log line.
    EXPECT_EQ(hidepassword("postgresql://qv:s%40cr@h:1/x?p=a@b"),
              "postgresql://qv:***@h:1/x?p=a@b");
    EXPECT_EQ(hidepassword("postgresql://qv@h/x"), "postgresql://qv@h/x");
}

}  // namespace
}  // namespace oxa
