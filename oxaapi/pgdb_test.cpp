// The library over a real PostgreSQL server (a throwaway one per process):
// values exactly as sent, idempotent history, partitions, control writes by
// NOTIFY, failover to a standby, and servers that misbehave.
#include "oxaapi/pgdb.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "base/env.h"
#include "oxaapi/oxaapi.h"
#include "oxaapi/pgserver_test.h"
#include "oxaapi/testutil.h"

namespace {

using oxatest::pgserver;
using oxatest::recorder;
using oxatest::statusof;

// Polls pred every 20 ms for at most 20 s (a bound against hanging only).
bool eventually(const std::function<bool()>& pred) {
    for (int i = 0; i < 1000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

// One server for every case this process runs.
pgserver& server() {
    static pgserver s;
    static std::string why = [] {
        std::string w;
        return s.start(&w) ? std::string() : w;
    }();
    EXPECT_EQ(why, "") << "the PostgreSQL test server did not start";
    return s;
}

// A loopback TCP relay in front of a server that can stop passing bytes
// (a server that hangs) or cut the connection when the client starts a
// COPY's data (a server that closes mid-COPY).
class relay {
  public:
    enum mode { pass = 0, freeze = 1, cutoncopy = 2 };

    explicit relay(int target) : target_(target), listen_(SOCK_STREAM, true) {
        th_ = std::thread([this] { run(); });
    }
    ~relay() {
        stop_ = true;
        th_.join();
    }
    int port() const { return listen_.port; }
    std::atomic<int> how{pass};
    std::atomic<int> cuts{0};

  private:
    struct side {
        int c = -1, s = -1;
        std::string in;  // client bytes not yet parsed into messages
        bool started = false;
        bool dead = false;
    };
    void run() {
        std::vector<side> conns;
        while (!stop_) {
            std::vector<pollfd> fds{{listen_.fd, POLLIN, 0}};
            for (auto& s : conns) {
                fds.push_back({s.c, POLLIN, 0});
                fds.push_back({s.s, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                side s;
                s.c = ::accept(listen_.fd, nullptr, nullptr);
                s.s = ::socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_port = htons(static_cast<uint16_t>(target_));
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                if (::connect(s.s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                    conns.push_back(s);
                } else {
                    ::close(s.c);
                    ::close(s.s);
                }
            }
            if (how == freeze) continue;
            // Only the connections the poll looked at (not one just accepted).
            size_t polled = (fds.size() - 1) / 2;
            for (size_t i = 0; i < polled; ++i) {
                side& s = conns[i];
                char buf[65536];
                if (fds[1 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR)) {
                    ssize_t n = ::read(s.c, buf, sizeof buf);
                    if (n <= 0) {
                        s.dead = true;
                    } else {
                        s.in.append(buf, static_cast<size_t>(n));
                        if (how == cutoncopy && seescopydata(s)) {
                            ++cuts;
                            s.dead = true;
                        } else if (::write(s.s, buf, static_cast<size_t>(n)) != n) {
                            s.dead = true;
                        }
                    }
                }
                if (!s.dead && (fds[2 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR))) {
                    ssize_t n = ::read(s.s, buf, sizeof buf);
                    if (n <= 0 || ::write(s.c, buf, static_cast<size_t>(n)) != n) s.dead = true;
                }
            }
            for (auto it = conns.begin(); it != conns.end();) {
                if (!it->dead) {
                    ++it;
                    continue;
                }
                ::close(it->c);
                ::close(it->s);
                it = conns.erase(it);
            }
        }
        for (auto& s : conns) {
            ::close(s.c);
            ::close(s.s);
        }
    }
    // Walks the client's messages: the untyped start-up ones, then typed
    // ones; true at a CopyData ('d') message.
    static bool seescopydata(side& s) {
        for (;;) {
            size_t head = s.started ? 5 : 4;
            if (s.in.size() < head) return false;
            uint32_t len;
            std::memcpy(&len, s.in.data() + head - 4, 4);
            len = ntohl(len);
            if (s.started && s.in[0] == 'd') return true;
            size_t whole = (s.started ? 1 : 0) + len;
            if (s.in.size() < whole) return false;
            if (!s.started) {
                uint32_t code;
                std::memcpy(&code, s.in.data() + 4, 4);
                // An SSL or GSS request is followed by the real start-up.
                s.started = ntohl(code) != 80877103 && ntohl(code) != 80877104;
            }
            s.in.erase(0, whole);
        }
    }

    int target_;
    heldport listen_;
    std::atomic<bool> stop_{false};
    std::thread th_;
};

// The lines the library logs.
struct loglines {
    std::mutex mu;
    std::vector<std::string> v;
    static void fn(int, const char* text, void* u) {
        auto* l = static_cast<loglines*>(u);
        std::lock_guard<std::mutex> lk(l->mu);
        l->v.push_back(text);
    }
    bool has(const std::string& part) {
        std::lock_guard<std::mutex> lk(mu);
        for (const auto& s : v)
            if (s.find(part) != std::string::npos) return true;
        return false;
    }
    std::string all() {
        std::lock_guard<std::mutex> lk(mu);
        std::string out;
        for (const auto& s : v) out += s + "\n";
        return out;
    }
};

class pgdbtest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_GT(server().port(), 0);
        db = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        ASSERT_TRUE(server().createdb(db)) << server().log();
        handle = oxa_create();
        ASSERT_GE(handle, 0);
        rec.handle = handle;
        oxa_setmessagenotify(handle, recorder::onstatus, &rec);
        oxa_initwritetodevice(handle, recorder::onvalue, &rec, recorder::onobject, &rec);
        oxa_setlog(handle, loglines::fn, &logged);
        oxa_setintervals(handle, 50, 20);
    }
    void TearDown() override {
        if (handle >= 0) oxa_destory(handle);
    }
    void connect(const std::string& url) {
        ASSERT_EQ(oxa_connectex(handle, url.c_str(), "postgres", pgserver::password, 0), 0);
        ASSERT_TRUE(rec.waitcode(OXA_CONNECTED)) << logged.all();
    }
    std::string roundtrip(const std::string& text) {
        return rec.roundtrip([&] {
            return oxa_callmsg(handle, text.data(), static_cast<int>(text.size()),
                               recorder::onresponse, &rec);
        });
    }
    std::string q(const std::string& sql) { return server().one(sql, db); }

    std::string db;
    recorder rec;
    loglines logged;
    int handle = -1;
};

TEST_F(pgdbtest, valuesarestoredexactlyassent) {
    connect(server().url(db));
    // Raw bytes in a request: a text that is not UTF-8 goes to vbytes whole.
    std::string r = roundtrip(
        "{\"request\":\"oxa_writesnaps\",\"seqno\":7,\"vals\":["
        "{\"T\":1700000000100,\"N\":\"i32\",\"Q\":192,\"DT\":1,\"V\":-2147483648},"
        "{\"T\":1700000000100,\"N\":\"f32\",\"DT\":3,\"V\":0.1},"
        "{\"T\":1700000000100,\"N\":\"i64\",\"DT\":4,\"V\":-9223372036854775808},"
        "{\"T\":1700000000100,\"N\":\"nan\",\"DT\":5,\"V\":NaN},"
        "{\"T\":1700000000100,\"N\":\"inf\",\"DT\":5,\"V\":inf},"
        "{\"T\":1700000000100,\"N\":\"ninf\",\"DT\":5,\"V\":-inf},"
        "{\"T\":1700000000100,\"N\":\"d\",\"DT\":5,\"V\":5e-324},"
        "{\"T\":1700000000100,\"N\":\"s\",\"DT\":6,\"V\":\"a\\\\b\\\"c\\u00e9\"},"
        "{\"T\":1700000000100,\"N\":\"raw\",\"DT\":6,\"V\":\"\xff\xfe\"},"
        "{\"T\":1700000000100,\"N\":\"blob\",\"DT\":7,\"V\":\"AAH/\"},"
        "{\"T\":1700000000100,\"N\":\"empty\",\"DT\":7},"
        "{\"T\":1700000000100,\"N\":\"\xe6\xb3\xb5.\xe9\x80\x9f\\\\1\",\"DT\":1,\"V\":3}]}");
    EXPECT_EQ(r, "{\"status\":0,\"response\":\"oxa_writesnaps\",\"seqno\":7,\"vals\":[]}");
    const char* cols =
        "quality || ':' || type || ':' || coalesce(vint::text, vreal::text, vtext,"
        " encode(vbytes, 'hex'), 'none') FROM ";
    const std::pair<const char*, const char*> want[] = {
        {"i32", "192:1:-2147483648"},
        {"f32", "0:3:0.10000000149011612"},
        {"i64", "0:4:-9223372036854775808"},
        {"nan", "0:5:NaN"},
        {"inf", "0:5:Infinity"},
        {"ninf", "0:5:-Infinity"},
        {"d", "0:5:5e-324"},
        {"s", "0:6:a\\b\"c\xc3\xa9"},
        {"raw", "0:6:fffe"},
        {"blob", "0:7:0001ff"},
        {"empty", "0:7:"},
        {"\xe6\xb3\xb5.\xe9\x80\x9f\\1", "0:1:3"},
    };
    for (const char* table : {"history", "snapshot"}) {
        for (auto& [name, v] : want) {
            EXPECT_EQ(q(std::string("SELECT ") + cols + table + " WHERE name = " +
                        oxa::pgconn::literal(name) + " AND time = 1700000000100"),
                      v)
                << table << " " << name;
        }
    }
    // SOE records: the unsigned 64-bit field as its bit pattern, texts cut
    // where the record cut them, bytes that are not UTF-8 replaced.
    oxa_soerec soe[2];
    std::memset(soe, 0, sizeof soe);
    soe[0].f230 = 0x8000000000000001ull;
    soe[0].f231 = 4000000000u;
    soe[0].f233 = 65535;
    std::strcpy(soe[0].f236, "breaker \xe5\xbc\x80");
    soe[1].f239 = 255;
    std::strcpy(soe[1].f238, "bad \xff");
    // Put twice (as after a lost answer): each record is stored once.
    for (int k = 0; k < 2; ++k) ASSERT_EQ(oxa_soeput(handle, soe, 2), 0);
    EXPECT_EQ(
        server().rows("SELECT f230, f231, f233, f236, f238, f239 FROM soe ORDER BY id", db),
        (std::vector<std::string>{"-9223372036854775807|4000000000|65535|breaker \xe5\xbc\x80||0",
                                  "0|0|0||bad \xef\xbf\xbd|255"}));
}

TEST_F(pgdbtest, historylandsonceandsnapshotsfollowtherequestkind) {
    connect(server().url(db));
    auto vals = [](const char* req, int seq, const std::string& body) {
        return std::string("{\"request\":\"") + req + "\",\"seqno\":" + std::to_string(seq) +
               ",\"vals\":[" + body + "]}";
    };
    // The same value twice in one request, then the request again (as after
    // a lost answer), then the same rows replayed as history.
    std::string body =
        "{\"T\":5000,\"N\":\"h\",\"DT\":5,\"V\":5.5},{\"T\":5000,\"N\":\"h\",\"DT\":5,\"V\":6.5},"
        "{\"T\":4000,\"N\":\"h\",\"DT\":5,\"V\":4.5}";
    // The answers count the values history had already ("dups").
    EXPECT_EQ(roundtrip(vals("oxa_writesnaps", 1, body)),
              "{\"status\":0,\"response\":\"oxa_writesnaps\",\"seqno\":1,\"dups\":1,\"vals\":[]}");
    EXPECT_EQ(roundtrip(vals("oxa_writesnaps", 1, body)),
              "{\"status\":0,\"response\":\"oxa_writesnaps\",\"seqno\":1,\"dups\":3,\"vals\":[]}");
    // Live values: the last row of a tag wins, even when it is older.
    EXPECT_EQ(q("SELECT time || ':' || vreal FROM snapshot WHERE name = 'h'"), "4000:4.5");
    // Replayed values: the snapshot moves only forward.
    EXPECT_EQ(roundtrip(vals("oxa_insert", 2, body)),
              "{\"status\":0,\"response\":\"oxa_insert\",\"seqno\":2,\"dups\":3,\"vals\":[]}");
    EXPECT_EQ(server().rows("SELECT time, vreal FROM history ORDER BY time", db),
              (std::vector<std::string>{"4000|4.5", "5000|5.5"}));
    EXPECT_EQ(q("SELECT time || ':' || vreal FROM snapshot WHERE name = 'h'"), "5000:5.5");
    roundtrip(vals("oxa_insert", 3,
                   "{\"T\":4500,\"N\":\"h\",\"DT\":5,\"V\":1},{\"T\":3000,\"N\":\"new\",\"DT\":1,"
                   "\"V\":7},{\"T\":2000,\"N\":\"new\",\"DT\":1,\"V\":8}"));
    EXPECT_EQ(q("SELECT time || ':' || vreal FROM snapshot WHERE name = 'h'"), "5000:5.5");
    EXPECT_EQ(q("SELECT time || ':' || vint FROM snapshot WHERE name = 'new'"), "3000:7");
    roundtrip(vals("oxa_insert", 4, "{\"T\":6000,\"N\":\"h\",\"DT\":5,\"V\":2}"));
    EXPECT_EQ(q("SELECT time || ':' || vreal FROM snapshot WHERE name = 'h'"), "6000:2");
    EXPECT_EQ(q("SELECT count(*) FROM history"), "6");
}

TEST_F(pgdbtest, controlwritesarriveonthenotificationoftheirinsert) {
    // The library's regular look comes only every ten minutes here: what
    // arrives within the test's bound came by the notification.
    oxa_setintervals(handle, 50, 600000);
    connect(server().url(db));
    const char reg[] =
        "{\"request\":\"oxa_regctrltags_put\",\"seqno\":0,\"tags\":[\"c.i\",\"c.d\",\"c.s\",\"c."
        "b\"]}";
    ASSERT_EQ(oxa_putmsg(handle, reg, sizeof reg - 1), 0);
    ASSERT_TRUE(eventually([&] { return q("SELECT count(*) FROM ctrltags") == "4"; }));
    ASSERT_TRUE(server().exec(
        "INSERT INTO ctrlwrites(name, time, type, vint) VALUES ('c.i', 1700000000123, 1, -5);"
        "INSERT INTO ctrlwrites(name, time, type, vreal) VALUES ('c.d', 1700000000200, 5, 'NaN');"
        "INSERT INTO ctrlwrites(name, time, type, vtext) VALUES ('c.s', 1700000000300, 6, 'open');"
        "INSERT INTO ctrlwrites(name, time, type, vbytes) VALUES ('c.b', 1700000000400, 7, "
        "'\\x00ff');"
        "INSERT INTO ctrlwrites(name, type, vint) VALUES ('unregistered', 1, 1);",
        db));
    ASSERT_TRUE(rec.wait([&] { return rec.vals.size() == 2 && rec.objs.size() == 2; }));
    {
        std::lock_guard<std::mutex> lk(rec.mu);
        EXPECT_STREQ(rec.vals[0].name, "c.i");
        EXPECT_EQ(rec.vals[0].time, 17000000001);
        EXPECT_EQ(rec.vals[0].v.i32, -5);
        EXPECT_TRUE(std::isnan(rec.vals[1].v.f64));
        EXPECT_EQ(rec.objs, (std::vector<std::string>{"c.s=open", std::string("c.b=\0\xff", 6)}));
    }
    ASSERT_TRUE(eventually([&] {
        return server().rows("SELECT name, delivered FROM ctrlwrites ORDER BY id", db) ==
               std::vector<std::string>{"c.i|1", "c.d|1", "c.s|1", "c.b|1", "unregistered|0"};
    }));
}

TEST_F(pgdbtest, partitionsaremadeaheadandondemandanddroppedpastretention) {
    // 2030-01-10 00:30 UTC.
    zo::fakeclockenv clock(1894235400000LL);
    zo::scopedenv env(&clock);
    // queuebytes is the library's own setting, not the server's.
    connect(server().url(db, "partitions_ahead=2&queuebytes=2000000&retention_days=3"));
    EXPECT_EQ(oxa_queuebytes(handle), 2000000);
    auto parts = [&] {
        return server().rows(
            "SELECT c.relname FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid"
            " WHERE i.inhparent = 'history'::regclass ORDER BY 1",
            db);
    };
    EXPECT_EQ(parts(), (std::vector<std::string>{"history_20300109", "history_20300110",
                                                 "history_20300111", "history_20300112"}));
    // Times the partitions made ahead do not cover get one of their own.
    std::string r = roundtrip(
        "{\"request\":\"oxa_insert\",\"seqno\":1,\"vals\":["
        "{\"T\":1890000000000,\"N\":\"old\",\"DT\":1,\"V\":1},"
        "{\"T\":0,\"N\":\"zero\",\"DT\":1,\"V\":2},{\"T\":-1,\"N\":\"neg\",\"DT\":1,\"V\":3},"
        "{\"T\":1894235400000,\"N\":\"now\",\"DT\":1,\"V\":4}]}");
    EXPECT_EQ(statusof(r), 0) << r;
    EXPECT_EQ(parts(),
              (std::vector<std::string>{"history_19700101", "history_20291122", "history_20300109",
                                        "history_20300110", "history_20300111", "history_20300112",
                                        "history_tm86400000"}));
    EXPECT_EQ(q("SELECT count(*) FROM history"), "4");
    // Ten days on, the next hourly look drops what is older than 3 days and
    // makes the days ahead.
    clock.advancems(10 * oxa::daysms + 3600000);
    ASSERT_TRUE(eventually([&] {
        return parts() == std::vector<std::string>{"history_20300119", "history_20300120",
                                                   "history_20300121", "history_20300122"};
    })) << logged.all();
    EXPECT_EQ(q("SELECT count(*) FROM history"), "0");
    EXPECT_TRUE(logged.has("history partition history_20300110 dropped")) << logged.all();
}

// Servers that refuse, are missing, or hang: each gives its status and a
// line that names the cause, and nothing waits longer than its time-out.
TEST_F(pgdbtest, misbehavingserversgiveaclearstatusandline) {
    heldport silent(SOCK_STREAM, true);  // accepts, never answers
    relay hang(server().port()), cut(server().port());
    const std::string p = std::to_string(server().port());
    struct fault {
        const char* what;
        std::string url;
        relay* via;  // the relay turned bad once connected
        int mode;
        int code;  // the status that follows
        const char* line;
    } faults[] = {
        {"wrong password", "postgresql://postgres:wrong@127.0.0.1:" + p + "/" + db, nullptr, 0,
         OXA_CONNECTFAIL, "password authentication failed for user \"postgres\""},
        {"missing database", server().url("nosuch"), nullptr, 0, OXA_CONNECTFAIL,
         "database \"nosuch\" does not exist"},
        {"silent server",
         "postgresql://127.0.0.1:" + std::to_string(silent.port) + "/x?connect_timeout=1", nullptr,
         0, OXA_CONNECTFAIL, "no answer from the server within 1000 ms while connecting"},
        {"hung server",
         "postgresql://127.0.0.1:" + std::to_string(hang.port()) + "/" + db +
             "?statement_timeout=300&sslmode=disable",
         &hang, relay::freeze, OXA_DISCONNECTED, "no answer from the server within 1300 ms"},
        {"close mid-COPY",
         "postgresql://127.0.0.1:" + std::to_string(cut.port()) + "/" + db + "?sslmode=disable",
         &cut, relay::cutoncopy, OXA_DISCONNECTED, "database lost: history: "},
    };
    for (const fault& f : faults) {
        SCOPED_TRACE(f.what);
        int h = oxa_create();
        recorder r;
        loglines lines;
        oxa_setmessagenotify(h, recorder::onstatus, &r);
        oxa_setlog(h, loglines::fn, &lines);
        ASSERT_EQ(oxa_connectex(h, f.url.c_str(), "postgres", pgserver::password, 0), 0);
        if (f.via) {
            ASSERT_TRUE(r.waitcode(OXA_CONNECTED)) << lines.all();
            f.via->how = f.mode;
            std::string t =
                "{\"request\":\"oxa_writesnaps\",\"seqno\":5,\"vals\":[{\"T\":1,\"N\":\"a\",\"DT\":"
                "1}]}";
            std::string resp = r.roundtrip(
                [&] { return oxa_callmsg(h, t.data(), int(t.size()), recorder::onresponse, &r); });
            EXPECT_EQ(statusof(resp), OXA_STATUS_DISCONNECTED) << resp;
        }
        EXPECT_TRUE(r.waitcode(f.code)) << lines.all();
        EXPECT_TRUE(lines.has(f.line)) << lines.all();
        EXPECT_EQ(oxa_destory(h), 0);
        if (f.via) f.via->how = relay::pass;
    }
    EXPECT_EQ(cut.cuts.load(), 1);
}

// Sends requests of distinct values from a thread of its own, writes again
// (as oxa_insert, the way the program replays its cache) every request
// answered "not done", and tells how many values went out.
class sender {
  public:
    explicit sender(int handle) : h_(handle) {
        th_ = std::thread([this] { run(); });
    }
    ~sender() { finish(); }
    void finish() {
        stop_ = true;
        if (th_.joinable()) th_.join();
    }
    int values() const { return next_ * per; }
    int answered(int status) {
        std::lock_guard<std::mutex> lk(mu_);
        return static_cast<int>(std::count(statuses_.begin(), statuses_.end(), status));
    }
    static constexpr int per = 50;

  private:
    struct call {
        sender* s;
        std::string text;
    };
    static void onresponse(const char* text, int, void* u) {
        auto* c = static_cast<call*>(u);
        int st = statusof(text);
        std::lock_guard<std::mutex> lk(c->s->mu_);
        c->s->statuses_.push_back(st);
        if (st != 0) c->s->again_.push_back(c->text);
        c->s->done_.push_back(c);
        c->s->cv_.notify_all();
    }
    void send(std::string text) {
        auto* c = new call{this, std::move(text)};
        {
            std::lock_guard<std::mutex> lk(mu_);
            ++pending_;
        }
        if (oxa_callmsg(h_, c->text.data(), int(c->text.size()), onresponse, c) != 0) {
            std::lock_guard<std::mutex> lk(mu_);
            again_.push_back(c->text);
            --pending_;
            delete c;
        }
    }
    void run() {
        auto reap = [&] {
            std::vector<std::string> again;
            std::vector<call*> done;
            {
                std::lock_guard<std::mutex> lk(mu_);
                again.swap(again_);
                done.swap(done_);
                pending_ -= static_cast<int>(done.size());
            }
            for (call* c : done) delete c;
            for (std::string& t : again) {
                size_t at = t.find("oxa_writesnaps");
                if (at != std::string::npos) t.replace(at, 14, "oxa_insert");
                send(t);
            }
        };
        while (!stop_) {
            std::string t = "{\"request\":\"oxa_writesnaps\",\"seqno\":" + std::to_string(next_) +
                            ",\"vals\":[";
            for (int i = 0; i < per; ++i) {
                if (i) t += ',';
                t += "{\"T\":" + std::to_string(1700000000000LL + next_ * per + i) + ",\"N\":\"t" +
                     std::to_string(i % 7) +
                     "\",\"DT\":4,\"V\":" + std::to_string(next_ * per + i) + "}";
            }
            send(t + "]}");
            ++next_;
            reap();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Until every value is answered as written.
        for (int i = 0; i < 6000; ++i) {
            reap();
            std::unique_lock<std::mutex> lk(mu_);
            if (pending_ == 0 && again_.empty()) return;
            cv_.wait_for(lk, std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "requests still unanswered";
    }

    int h_;
    std::thread th_;
    std::atomic<bool> stop_{false};
    std::atomic<int> next_{0};
    std::mutex mu_;
    std::condition_variable cv_;
    int pending_ = 0;
    std::vector<int> statuses_;
    std::vector<std::string> again_;
    std::vector<call*> done_;
};

// A primary with a synchronous standby: the primary goes, the standby is
// promoted, the library moves to it (oxa_curdb 1) and every value written
// lands there exactly once.
TEST_F(pgdbtest, failovermovestothepromotedstandby) {
    pgserver primary, standby;
    std::string why;
    ASSERT_TRUE(primary.start(&why)) << why;
    ASSERT_TRUE(standby.startstandby(primary, true, &why)) << why;
    ASSERT_EQ(oxa_setslavedb(handle, "127.0.0.1", static_cast<uint16_t>(standby.port()), "postgres",
                             pgserver::password),
              0);
    connect(primary.url("postgres"));
    EXPECT_EQ(oxa_curdb(handle), 0);
    sender s(handle);
    ASSERT_TRUE(eventually([&] { return s.answered(0) > 20; }));
    ASSERT_TRUE(primary.stop("immediate"));
    ASSERT_TRUE(rec.waitcode(OXA_DISCONNECTED)) << logged.all();
    // While the standby is still in recovery it does not count.
    ASSERT_TRUE(rec.waitcode(OXA_CONNECTFAIL)) << logged.all();
    EXPECT_TRUE(logged.has("the server is a standby in recovery")) << logged.all();
    ASSERT_TRUE(standby.promote());
    ASSERT_TRUE(rec.waitcode(OXA_CONNECTED, 2)) << logged.all();
    EXPECT_EQ(oxa_curdb(handle), 1);
    ASSERT_TRUE(eventually([&] { return s.answered(0) > 60; }));
    s.finish();
    EXPECT_EQ(
        standby.rows("SELECT count(*), count(DISTINCT time) FROM history"),
        (std::vector<std::string>{std::to_string(s.values()) + "|" + std::to_string(s.values())}));
    std::lock_guard<std::mutex> lk(rec.mu);
    EXPECT_EQ(rec.curdbs.back(), 1);
}

}  // namespace
