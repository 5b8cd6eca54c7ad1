#include "oxaapi/dburl.h"

#include <gtest/gtest.h>

namespace oxa {
namespace {

TEST(dburl, refusesotherforms) {
    dburl u;
    std::string err;
    const char* bad[] = {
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

// Each URL as scheme|host|user|password (when given)|database|port|path|params.
TEST(dburl, readsdatabaseurls) {
    const std::pair<const char*, const char*> cases[] = {
        {"sqlite://localhost/var/lib/quorvane/rt.db",
         "sqlite|localhost||-||0|/var/lib/quorvane/rt.db|"},
        // Scheme and host in any case; the path decoded, the query dropped.
        {"SQLite://LocalHost/tmp/a%20b.db?mode=x", "sqlite|localhost||-||0|/tmp/a b.db|"},
        {"postgresql://127.0.0.1:5433/plant", "postgresql|127.0.0.1||-|plant|5433||"},
        {"Postgres://qv:s%40cr%3At@db.example:6000/rt%20db?sslmode=require&retention_days=90",
         "postgresql|db.example|qv|s@cr:t|rt db|6000||sslmode=require;retention_days=90;"},
        {"postgresql://qv:@[::1]:5432/x", "postgresql|::1|qv||x|5432||"},
        {"postgresql://qv@%2Fvar%2Frun%2Fpostgresql/x?host=%2Ftmp&a",
         "postgresql|/var/run/postgresql|qv|-|x|0||host=/tmp;a=;"},
    };
    for (const auto& [text, want] : cases) {
        dburl u;
        std::string err;
        ASSERT_TRUE(parsedburl(text, &u, &err)) << text << ": " << err;
        std::string got = u.scheme + "|" + u.host + "|" + u.user + "|" +
                          (u.haspassword ? u.password : "-") + "|" + u.dbname + "|" +
                          std::to_string(u.port) + "|" + u.path + "|";
        for (const auto& [k, v] : u.params) got += k + "=" + v + ";";
        EXPECT_EQ(got, want) << text;
    }
    // A password never reaches a log line.
    EXPECT_EQ(hidepassword("postgresql://qv:s%40cr@h:1/x?p=a@b"),
              "postgresql://qv:***@h:1/x?p=a@b");
    EXPECT_EQ(hidepassword("postgresql://qv@h/x"), "postgresql://qv@h/x");
}

}  // namespace
}  // namespace oxa
