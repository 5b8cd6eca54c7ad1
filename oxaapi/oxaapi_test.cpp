// The library through its C interface, with one table of behaviour run
// against both backends: a SQLite file and a throwaway PostgreSQL server
// (one for the whole process).  Then what only PostgreSQL has, and what a
// handle does without any database.
#include "oxaapi/oxaapi.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/jsonscan.h"
#include "oxaapi/pgdb.h"
#include "oxaapi/pgserver_test.h"
#include "oxaapi/testutil.h"

namespace {

// The "status" of a response text; -1 when there is none.
inline int32_t statusof(const std::string& resp) {
    zo::jsonscan js;
    int32_t status = -1;
    if (js.scan(resp)) js.getint("status", status);
    return status;
}

// What the callbacks of one handle saw; they run on the library's thread
// and fill it under mu.  Waits are bounded so that a hung library fails the
// test.
struct recorder {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<int> codes;
    std::vector<std::string> responses;
    std::vector<oxa_valrec> vals;
    std::vector<std::string> objs;  // name + "=" + data
    std::vector<int> curdbs;        // oxa_curdb asked inside the status callback
    std::string logged;             // the library's log lines, one a line
    int handle = -1;

    // Runs f on the recorder under mu, then wakes the waiters.
    template <class F>
    static bool under(void* u, F f) {
        recorder* r = static_cast<recorder*>(u);
        std::lock_guard<std::mutex> lk(r->mu);
        f(*r);
        r->cv.notify_all();
        return true;
    }
    static void onstatus(int code, const char*, void* u) {
        under(u, [&](recorder& r) {
            r.codes.push_back(code);
            if (r.handle >= 0) r.curdbs.push_back(oxa_curdb(r.handle));
        });
    }
    static void onresponse(const char* text, int n, void* u) {
        EXPECT_EQ(static_cast<int>(std::strlen(text)), n);
        under(u, [&](recorder& r) { r.responses.emplace_back(text, n); });
    }
    static bool onvalue(oxa_valrec* rec, void* u) {
        return under(u, [&](recorder& r) { r.vals.push_back(*rec); });
    }
    static bool onobject(oxa_objrec* rec, void* u) {
        EXPECT_EQ(rec->data[rec->length], 0);
        return under(u, [&](recorder& r) {
            r.objs.push_back(std::string(rec->name) + "=" +
                             std::string(reinterpret_cast<const char*>(rec->data), rec->length));
        });
    }
    static void onlog(int, const char* text, void* u) {
        under(u, [&](recorder& r) { r.logged += std::string(text) + "\n"; });
    }
    std::string log() {
        std::lock_guard<std::mutex> lk(mu);
        return logged;
    }

    // Waits until pred() holds (checked under mu whenever cv is signalled).
    bool wait(const std::function<bool()>& pred) {
        std::unique_lock<std::mutex> lk(mu);
        return cv.wait_for(lk, std::chrono::seconds(20), pred);
    }
    bool waitcode(int code, size_t times = 1) {
        return wait([&] { return size_t(std::count(codes.begin(), codes.end(), code)) >= times; });
    }
    // Sends one request on handle h and returns its response.
    std::string roundtrip(int h, const std::string& text) {
        size_t before;
        {
            std::lock_guard<std::mutex> lk(mu);
            before = responses.size();
        }
        EXPECT_EQ(oxa_callmsg(h, text.data(), int(text.size()), onresponse, this), 0);
        EXPECT_TRUE(wait([&] { return responses.size() > before; }));
        std::lock_guard<std::mutex> lk(mu);
        return responses.size() > before ? responses[before] : "";
    }
};

// An SQL text literal (no test value holds a quote).
std::string lit(const std::string& s) {
    return "'" + s + "'";
}

// The parameter: true for PostgreSQL.
class oxaapitest : public ::testing::TestWithParam<bool> {
  protected:
    bool pg() const { return GetParam(); }
    void SetUp() override {
        handle = oxa_create();
        ASSERT_GE(handle, 0);
        rec.handle = handle;
        ASSERT_EQ(oxa_setmessagenotify(handle, recorder::onstatus, &rec), 0);
        ASSERT_EQ(oxa_setlog(handle, recorder::onlog, &rec), 0);
        ASSERT_EQ(oxa_initwritetodevice(handle, recorder::onvalue, &rec, recorder::onobject, &rec),
                  0);
        // PostgreSQL looks for control writes only every ten minutes here:
        // what arrives within a test's bound came by the notification.
        ASSERT_EQ(oxa_setintervals(handle, 20, pg() ? 600000 : 10), 0);
        path = dir.file("rt.db");
        url = "sqlite://localhost" + path;
        if (pg()) {
            std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
            db = name.substr(0, name.find('/'));
            ASSERT_TRUE(oxatest::sharedserver().createdb(db)) << oxatest::sharedserver().log();
            url = oxatest::sharedserver().url(db);
        }
    }
    void TearDown() override {
        if (handle >= 0) oxa_destory(handle);
    }
    void connect() {
        ASSERT_EQ(oxa_connectex(handle, url.c_str(), "postgres", oxatest::pgserver::password, 0),
                  0);
        ASSERT_TRUE(rec.waitcode(OXA_CONNECTED)) << rec.log();
    }
    int call(const std::string& text) {
        return oxa_callmsg(handle, text.data(), static_cast<int>(text.size()), recorder::onresponse,
                           &rec);
    }
    std::string roundtrip(const std::string& text) { return rec.roundtrip(handle, text); }
    std::vector<std::string> rows(const std::string& sql) {
        return pg() ? oxatest::sharedserver().rows(sql, db) : oxatest::rows(path, sql);
    }
    std::string one(const std::string& sql) {
        auto r = rows(sql);
        return r.empty() ? "" : r[0];
    }
    // A stored value as "quality:type:kind:value" in the same words for both
    // backends: reals in their shortest form, bytes in hex.
    std::string stored(const char* table, const std::string& name) {
        std::string v = one(
            std::string("SELECT quality || ':' || type || ':' || ") +
            (pg() ? "coalesce('i:' || vint, 'r:' || vreal::text, 't:' || vtext, 'b:' || "
                    "encode(vbytes, 'hex'), 'null')"
                  : "CASE typeof(value) WHEN 'integer' THEN 'i:' || value WHEN 'real' THEN 'r:' "
                    "|| printf('%!.17g', value) WHEN 'text' THEN 't:' || value WHEN 'blob' THEN "
                    "'b:' || lower(hex(value)) ELSE 'null' END") +
            " FROM " + table + " WHERE name = " + lit(name));
        size_t at = v.find(":r:");
        if (at == std::string::npos) return v;
        char buf[40];
        auto r = std::to_chars(buf, buf + sizeof buf, std::strtod(v.c_str() + at + 3, nullptr));
        return v.substr(0, at + 3) + std::string(buf, r.ptr);
    }
    // A control write as an operator's tool inserts it; v in hex for type 7.
    void ctrlwrite(const std::string& name, int64_t time, int quality, int type,
                   const std::string& v) {
        std::string col = !pg()                    ? "value"
                          : type == 3 || type == 5 ? "vreal"
                          : type == 6              ? "vtext"
                          : type == 7              ? "vbytes"
                                                   : "vint";
        std::string val = type == 6   ? lit(v)
                          : type != 7 ? v
                          : pg()      ? "'\\x" + v + "'"
                                      : "X'" + v + "'";
        EXPECT_EQ(rows("INSERT INTO ctrlwrites(name, time, quality, type, " + col + ") VALUES (" +
                       lit(name) + ", " + std::to_string(time) + ", " + std::to_string(quality) +
                       ", " + std::to_string(type) + ", " + val + ")"),
                  std::vector<std::string>{});
    }
    bool delivered(const std::string& where, const std::string& want) {
        return zotest::until(
            [&] { return one("SELECT delivered FROM ctrlwrites WHERE " + where) == want; });
    }

    zotest::tmpdir dir;
    recorder rec;
    int handle = -1;
    std::string path, db, url;
};

INSTANTIATE_TEST_SUITE_P(backends, oxaapitest, ::testing::Bool(),
                         [](const auto& i) { return i.param ? "postgresql" : "sqlite"; });

TEST_P(oxaapitest, valuesarestoredexactlyassent) {
    connect();
    const std::string han = "\xe6\xb3\xb5.\xe9\x80\x9f\\1";
    const struct {
        std::string name, v;  // v: the JSON after "DT"
        const char* want;
        const char* sqlite;  // where SQLite keeps it otherwise
    } cases[] = {
        {"i32", "\"Q\":192,\"DT\":1,\"V\":-2147483648", "192:1:i:-2147483648", nullptr},
        // A zero integer is left out by writers and reads as 0.
        {"zero", "\"DT\":2", "0:2:i:0", nullptr},
        // Type 3 is kept as the float nearest to the text, widened.
        {"f32", "\"DT\":3,\"V\":0.1", "0:3:r:0.10000000149011612", nullptr},
        {"i64", "\"DT\":4,\"V\":-9223372036854775808", "0:4:i:-9223372036854775808", nullptr},
        {"nan", "\"DT\":5,\"V\":NaN", "0:5:r:nan", "0:5:null"},
        {"inf", "\"DT\":5,\"V\":inf", "0:5:r:inf", nullptr},
        {"ninf", "\"DT\":5,\"V\":-inf", "0:5:r:-inf", nullptr},
        {"d", "\"DT\":5,\"V\":5e-324", "0:5:r:5e-324", nullptr},
        {"s", "\"DT\":6,\"V\":\"a\\\\b\\\"c\\u00e9\"", "0:6:t:a\\b\"c\xc3\xa9", nullptr},
        // The last code points of two and of four bytes are UTF-8 text.
        {"u8", "\"DT\":6,\"V\":\"\xdf\xbf\xf4\x8f\xbf\xbf\"", "0:6:t:\xdf\xbf\xf4\x8f\xbf\xbf",
         nullptr},
        // A text that is not UTF-8 goes to PostgreSQL's bytes whole.
        {"raw", "\"DT\":6,\"V\":\"\xff\xfe\"", "0:6:b:fffe", "0:6:t:\xff\xfe"},
        {"blob", "\"DT\":7,\"V\":\"AAH/\"", "0:7:b:0001ff", nullptr},
        {"empty", "\"DT\":7", "0:7:b:", nullptr},
        {han, "\"DT\":1,\"V\":3", "0:1:i:3", nullptr},
    };
    std::string req = "{\"request\":\"oxa_writesnaps\",\"seqno\":16777218,\"vals\":[";
    for (const auto& c : cases)
        req += std::string(&c == cases ? "" : ",") + "{\"T\":1700000000100,\"N\":\"" +
               (c.name == han ? "\xe6\xb3\xb5.\xe9\x80\x9f\\\\1" : c.name) + "\"," + c.v + "}";
    EXPECT_EQ(roundtrip(req + "]}"),
              "{\"status\":0,\"response\":\"oxa_writesnaps\",\"seqno\":16777218,\"vals\":[]}");
    for (const char* table : {"history", "snapshot"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(table) + " " + c.name);
            EXPECT_EQ(stored(table, c.name), !pg() && c.sqlite ? c.sqlite : c.want);
        }
    }
    EXPECT_EQ(one("SELECT count(*) || ':' || min(time) FROM history"), "14:1700000000100");
}

// SOE records: the unsigned 64-bit field as its bit pattern, texts cut where
// the record cuts them, each record once however often it is put.
TEST_P(oxaapitest, soerecordsarestoredonceandwhole) {
    oxa_soerec soe[2];
    std::memset(soe, 0, sizeof soe);
    EXPECT_EQ(oxa_soeput(handle, soe, 2), OXA_ERR_NOTCONNECTED);
    connect();
    soe[0].f230 = 0x8000000000000001ull;
    soe[0].f231 = 4000000000u;
    soe[0].f232 = 7;
    soe[0].f233 = 65535;
    soe[0].f234 = 2;
    soe[0].f235 = 3;
    std::memset(soe[0].f236, 'x', sizeof soe[0].f236);  // no terminator: the width bounds it
    std::strcpy(soe[0].f237, "breaker \xe5\xbc\x80");
    std::strcpy(soe[0].f238, "bay 3");
    soe[0].f240 = 1;
    soe[1].f239 = 255;
    std::strcpy(soe[1].f238, "bad \xff\xf0\x9f\x98\x80");
    // Put twice (as after a lost answer); synchronous: there at the return.
    for (int k = 0; k < 2; ++k) ASSERT_EQ(oxa_soeput(handle, soe, 2), 0);
    EXPECT_EQ(rows("SELECT f230, f231, f232, f233, f234, f235, length(f236), f237, f238, f239, "
                   "f240 FROM soe ORDER BY id"),
              (std::vector<std::string>{
                  "-9223372036854775807|4000000000|7|65535|2|3|80|breaker \xe5\xbc\x80|bay 3|0|1",
                  // Bytes that are not UTF-8: PostgreSQL stores the replacement
                  // character, and keeps the characters around them.
                  std::string("0|0|0|0|0|0|0||bad ") + (pg() ? "\xef\xbf\xbd" : "\xff") +
                      "\xf0\x9f\x98\x80|255|0"}));
    soe[1].f231 = 1;  // any other field makes another record
    EXPECT_EQ(oxa_soeput(handle, soe + 1, 1), 0);
    EXPECT_EQ(one("SELECT count(*) FROM soe"), "3");
    EXPECT_EQ(oxa_soeput(handle, soe, -1), OXA_ERR_ARG);
    EXPECT_EQ(oxa_soeput(handle, nullptr, 1), OXA_ERR_ARG);
}

TEST_P(oxaapitest, historylandsonceandsnapshotsfollowtherequestkind) {
    connect();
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
    auto snap = [&](const char* name) {
        return one(std::string("SELECT time || ':' || ") +
                   (pg() ? "coalesce(vint, vreal)" : "value") + " FROM snapshot WHERE name = '" +
                   name + "'");
    };
    EXPECT_EQ(snap("h"), "4000:4.5");
    // Replayed values: the snapshot moves only forward.
    EXPECT_EQ(roundtrip(vals("oxa_insert", 2, body)),
              "{\"status\":0,\"response\":\"oxa_insert\",\"seqno\":2,\"dups\":3,\"vals\":[]}");
    EXPECT_EQ(rows("SELECT time, " + std::string(pg() ? "vreal" : "value") +
                   " FROM history ORDER BY time"),
              (std::vector<std::string>{"4000|4.5", "5000|5.5"}));
    EXPECT_EQ(snap("h"), "5000:5.5");
    roundtrip(vals("oxa_insert", 3,
                   "{\"T\":4500,\"N\":\"h\",\"DT\":5,\"V\":1},{\"T\":3000,\"N\":\"new\",\"DT\":1,"
                   "\"V\":7},{\"T\":2000,\"N\":\"new\",\"DT\":1,\"V\":8}"));
    EXPECT_EQ(snap("h"), "5000:5.5");
    // A tag seen first in history gets its snapshot too.
    EXPECT_EQ(snap("new"), "3000:7");
    EXPECT_EQ(one("SELECT count(*) FROM history"), "5");
}

TEST_P(oxaapitest, badrequestsareansweredwitherrors) {
    connect();
    const std::pair<const char*, int> bad[] = {
        {"{\"request\":\"oxa_writesnaps\",\"seqno\":9,\"vals\":[{\"N\":", OXA_STATUS_BADREQUEST},
        {"not json at all", OXA_STATUS_BADREQUEST},
        {"{\"request\":\"oxa_dropall\",\"seqno\":4}", OXA_STATUS_UNKNOWN},
    };
    for (auto& [text, status] : bad) EXPECT_EQ(statusof(roundtrip(text)), status) << text;
    // A value that cannot be stored is answered with its name and reason;
    // the rest of the request is written.
    EXPECT_EQ(
        roundtrip(R"({"request":"oxa_insert","seqno":5,"vals":[{"T":1,"DT":1,"V":1},)"
                  R"({"T":1,"N":"type","DT":9,"V":1},{"T":1,"N":"big","DT":1,"V":4294967296},)"
                  R"({"T":1,"N":"b64","DT":7,"V":"abc"},{"T":"yesterday","N":"time","DT":1},)"
                  R"({"T":1,"N":"word","DT":5,"V":"much"},{"T":1,"N":"good","DT":1}]})"),
        R"({"status":0,"response":"oxa_insert","seqno":5,"vals":[{"N":"","E":1},)"
        R"({"N":"type","E":2},{"N":"big","E":3},{"N":"b64","E":3},{"N":"time","E":4},)"
        R"({"N":"word","E":3}]})");
    EXPECT_EQ(one("SELECT name FROM snapshot"), "good");
    EXPECT_EQ(oxa_callmsg(handle, nullptr, 0, recorder::onresponse, &rec), OXA_ERR_ARG);
    EXPECT_EQ(oxa_callmsg(handle, "{}", -1, recorder::onresponse, &rec), OXA_ERR_ARG);
}

TEST_P(oxaapitest, controlwritesreachthecallbacksofregisteredtags) {
    connect();
    const char reg[] =
        "{\"request\":\"oxa_regctrltags_put\",\"seqno\":0,\"tags\":[\"c.i\",\"c.d\",\"c.f\",\"c."
        "s\",\"c.b\",\"big\"]}";
    ASSERT_EQ(oxa_putmsg(handle, reg, sizeof reg - 1), 0);
    ASSERT_TRUE(zotest::until([&] { return one("SELECT count(*) FROM ctrltags") == "6"; }));
    ctrlwrite("c.i", 1700000000123, 3, 1, "'-12'");  // SQLite keeps it as a text
    ctrlwrite("unregistered", 1, 0, 1, "1");
    ctrlwrite("c.d", 1700000000200, 0, 5, "12.5");
    ctrlwrite("c.f", 1700000000300, 0, 3, "0.1");
    ctrlwrite("c.s", 1700000000400, 0, 6, "open");
    ctrlwrite("c.b", 1700000000500, 0, 7, "00ff");
    // A long object is cut to the record; a type without a record is
    // refused, not delivered again and again.
    ctrlwrite("big", 1, 0, 7, std::string(3000, 'a'));
    ctrlwrite("big", 2, 0, 42, "1");
    ASSERT_TRUE(rec.wait([&] { return rec.vals.size() >= 3 && rec.objs.size() >= 3; }));
    EXPECT_TRUE(delivered("type = 42", "-1"));
    EXPECT_TRUE(delivered("name = 'c.b'", "1"));
    EXPECT_EQ(one("SELECT delivered FROM ctrlwrites WHERE name = 'unregistered'"), "0");
    {
        std::lock_guard<std::mutex> lk(rec.mu);
        ASSERT_EQ(rec.vals.size(), 3u);
        const oxa_valrec& v = rec.vals[0];  // time in milliseconds / 100
        EXPECT_EQ(std::string(v.name) + ":" + std::to_string(v.time) + ":" +
                      std::to_string(v.quality) + ":" + std::to_string(v.type) + ":" +
                      std::to_string(v.v.i32),
                  "c.i:17000000001:3:1:-12");
        EXPECT_EQ(rec.vals[1].v.f64, 12.5);
        EXPECT_EQ(rec.vals[2].type, 3);
        EXPECT_EQ(rec.vals[2].v.f32, 0.1f);
        EXPECT_EQ(rec.objs,
                  (std::vector<std::string>{"c.s=open", std::string("c.b=\0\xff", 6),
                                            "big=" + std::string(OXA_OBJDATAMAX, '\xaa')}));
    }
    // Unregistered, c.i gets nothing more; registered now, the earlier
    // write comes.
    const char swap[] = "{\"request\":\"oxa_regctrltags_del\",\"seqno\":0,\"tags\":[\"c.i\"]}";
    ASSERT_EQ(oxa_putmsg(handle, swap, sizeof swap - 1), 0);
    std::string put =
        "{\"request\":\"oxa_regctrltags_put\",\"seqno\":0,\"tags\":[\"unregistered\"]}";
    EXPECT_EQ(statusof(roundtrip(put)), 0);
    ctrlwrite("c.i", 2, 0, 1, "5");
    ASSERT_TRUE(rec.wait([&] { return rec.vals.size() >= 4; }));
    EXPECT_STREQ(rec.vals[3].name, "unregistered");
    EXPECT_EQ(one("SELECT delivered FROM ctrlwrites WHERE name = 'c.i' AND time = 2"), "0");
}

// What only PostgreSQL has: partitions of history, and servers that misbehave.
using pgtest = oxaapitest;
INSTANTIATE_TEST_SUITE_P(postgresql, pgtest, ::testing::Values(true));

TEST_P(pgtest, partitionsaremadeaheadandondemandanddroppedpastretention) {
    // 2030-01-10 00:30 UTC.
    zo::fakeclockenv clock(1894235400000LL);
    zo::scopedenv env(&clock);
    oxa_setintervals(handle, 50, 20);  // the library looks at its clock this often
    // queuebytes is the library's own setting, not the server's.
    url += "?partitions_ahead=2&queuebytes=2000000&retention_days=3";
    connect();
    EXPECT_EQ(oxa_queuebytes(handle), 2000000);
    auto parts = [&] {
        return rows(
            "SELECT c.relname FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid"
            " WHERE i.inhparent = 'history'::regclass ORDER BY 1");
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
    EXPECT_EQ(one("SELECT count(*) FROM history"), "4");
    // Ten days on, the next hourly look drops what is older than 3 days and
    // makes the days ahead.
    clock.advancems(10 * oxa::daysms + 3600000);
    ASSERT_TRUE(zotest::until([&] {
        return parts() == std::vector<std::string>{"history_20300119", "history_20300120",
                                                   "history_20300121", "history_20300122"};
    })) << rec.log();
    EXPECT_EQ(one("SELECT count(*) FROM history"), "0");
    EXPECT_NE(rec.log().find("history partition history_20300110 dropped"), std::string::npos);
}

// Rows the server refuses for their content are found one by one and
// answered per tag; the others of the request are written.
TEST_P(pgtest, rowstheserverrefusesareansweredpertag) {
    connect();
    ASSERT_EQ(rows("ALTER TABLE history ADD CONSTRAINT plantrule CHECK (name <> 'refused')"),
              std::vector<std::string>{});
    const std::pair<std::string, const char*> calls[] = {
        {"oxa_writesnaps", R"("seqno":0,)"},
        // Written again as a replay: the rows written the first time count as dups.
        {"oxa_insert", R"("seqno":0,"dups":2,)"},
    };
    for (const auto& [req, counts] : calls) {
        EXPECT_EQ(roundtrip(R"({"request":")" + req +
                            R"(","vals":[{"T":1,"N":"ok1","DT":1},)"
                            R"({"T":1,"N":"refused","DT":1},{"T":1,"N":"ok2","DT":1}]})"),
                  R"({"status":0,"response":")" + req + R"(",)" + counts +
                      R"("vals":[{"N":"refused","E":5}]})");
    }
    EXPECT_EQ(rows("SELECT name FROM history ORDER BY name"),
              (std::vector<std::string>{"ok1", "ok2"}));
}

// Servers that refuse, stay silent, or hang: each gives its status and a
// line that names the cause, and nothing waits longer than its time-out.
TEST_P(pgtest, misbehavingserversgiveaclearstatusandline) {
    zotest::heldport silent(SOCK_STREAM, true);  // accepts, never answers
    const std::string p = std::to_string(oxatest::sharedserver().port());
    const struct {
        const char* what;
        std::string url;
        bool hang;  // the server's processes for the database stopped once connected
        int code;   // the status that follows
        const char* line;
    } faults[] = {
        {"wrong password", "postgresql://postgres:wrong@127.0.0.1:" + p + "/" + db, false,
         OXA_CONNECTFAIL, "password authentication failed for user \"postgres\""},
        {"silent server",
         "postgresql://127.0.0.1:" + std::to_string(silent.port) + "/x?connect_timeout=1", false,
         OXA_CONNECTFAIL, "no answer from the server within 1000 ms while connecting"},
        {"hung server", oxatest::sharedserver().url(db, "statement_timeout=300"), true,
         OXA_DISCONNECTED, "no answer from the server within 1300 ms"},
    };
    for (const auto& f : faults) {
        SCOPED_TRACE(f.what);
        int h = oxa_create();
        recorder r;
        oxa_setmessagenotify(h, recorder::onstatus, &r);
        oxa_setlog(h, recorder::onlog, &r);
        ASSERT_EQ(oxa_connectex(h, f.url.c_str(), "postgres", oxatest::pgserver::password, 0), 0);
        std::vector<std::string> pids;
        if (f.hang) {
            ASSERT_TRUE(r.waitcode(OXA_CONNECTED)) << r.log();
            pids = rows(
                "SELECT pid FROM pg_stat_activity WHERE datname = current_database()"
                " AND pid <> pg_backend_pid()");
            for (const auto& pid : pids) ::kill(std::stoi(pid), SIGSTOP);
            std::string resp = r.roundtrip(
                h, R"({"request":"oxa_writesnaps","seqno":5,"vals":[{"T":1,"N":"a","DT":1}]})");
            EXPECT_EQ(statusof(resp), OXA_STATUS_DISCONNECTED) << resp;
        }
        EXPECT_TRUE(r.waitcode(f.code)) << r.log();
        EXPECT_NE(r.log().find(f.line), std::string::npos) << r.log();
        EXPECT_EQ(oxa_destory(h), 0);
        for (const auto& pid : pids) ::kill(std::stoi(pid), SIGCONT);
    }
}

// What the handle does without a database: the same for either backend.
using handletest = oxaapitest;
INSTANTIATE_TEST_SUITE_P(sqlite, handletest, ::testing::Values(false));

// Never connected: requests wait in the queue up to its bytes, and
// destroying the handle answers each with its own seqno.
TEST_P(handletest, fullqueuerefusesanddestroyanswersall) {
    url = "sqlite://localhost" + dir.file("never/rt.db") + "?queuebytes=1048576";
    ASSERT_EQ(oxa_connectex(handle, url.c_str(), "", "", 0), 0);
    std::string req = "{\"request\":\"oxa_insert\",\"seqno\":7}";
    req.resize(1024, ' ');  // 1024 of them fill the queue
    for (int i = 0; i < 1024; ++i) ASSERT_EQ(call(req), 0) << i;
    EXPECT_EQ(call(req), OXA_ERR_QUEUEFULL);
    EXPECT_EQ(call(std::string((1 << 20) + 1, ' ')), OXA_ERR_ARG);
    EXPECT_EQ(oxa_destory(handle), 0);
    ASSERT_EQ(rec.responses.size(), 1024u);
    EXPECT_EQ(statusof(rec.responses.back()), OXA_STATUS_DISCONNECTED);
    EXPECT_NE(rec.responses.back().find("\"seqno\":7,"), std::string::npos);
    EXPECT_EQ(oxa_callmsg(handle, "{}", 2, recorder::onresponse, &rec), OXA_ERR_HANDLE);
    handle = -1;
}

TEST_P(handletest, callsfollowthehandlesstate) {
    EXPECT_EQ(oxa_curdb(handle), 0);
    EXPECT_EQ(oxa_curdb_inver(handle), OXA_INVER);
    EXPECT_EQ(oxa_queuebytes(handle), 64 << 20);
    EXPECT_EQ(call("{\"request\":\"oxa_insert\"}"), OXA_ERR_NOTCONNECTED);
    const std::pair<const char*, int64_t> urls[] = {
        {"sqlite://localhost/tmp/x.db?queuebytes=2000000", 2000000},
        {"sqlite://localhost/tmp/x.db?x=1&queuebytes=5", 1 << 20},  // room for the largest
        {"sqlite://localhost/tmp/x.db?queuebytes=12k", -1},
        // PostgreSQL's own settings: whole numbers within their bounds.
        {"postgresql://127.0.0.1:1/x?retention_days=366000&partitions_ahead=0", 64 << 20},
        {"postgresql://127.0.0.1:1/x?statement_timeout=99", -1},
        {"postgresql://127.0.0.1:1/x?partition_days=3661", -1},
        {"postgresql://127.0.0.1:1/x?connect_timeout=1x", -1},
        {"postgresql://127.0.0.1:1/x?partitions_ahead=", -1},
    };
    for (const auto& [u, want] : urls) {
        int h = oxa_create();
        EXPECT_EQ(oxa_connectex(h, u, "", "", 0), want < 0 ? OXA_ERR_URL : 0) << u;
        if (want > 0) {
            EXPECT_EQ(oxa_queuebytes(h), want) << u;
        }
        oxa_destory(h);
    }
    EXPECT_EQ(oxa_connectex(handle, url.c_str(), "", "", 1), OXA_ERR_ARG);
    connect();
    EXPECT_EQ(oxa_connectex(handle, url.c_str(), "", "", 0), OXA_ERR_STATE);
    EXPECT_EQ(oxa_disconnect(handle), 0);
    ASSERT_TRUE(rec.waitcode(OXA_DISCONNECTED));
    // Connecting again after a disconnect works.
    ASSERT_EQ(oxa_connectex(handle, url.c_str(), "", "", 0), 0);
    ASSERT_TRUE(rec.waitcode(OXA_CONNECTED, 2));
    for (int bad : {-1, 5000}) {
        EXPECT_LT(oxa_queuebytes(bad), 0);
        EXPECT_LT(oxa_curdb(bad), 0);
        EXPECT_LT(oxa_curdb_inver(bad), 0);
        EXPECT_LT(oxa_setmessagenotify(bad, nullptr, nullptr), 0);
        EXPECT_LT(oxa_connectex(bad, "x", "", "", 0), 0);
        EXPECT_LT(oxa_putmsg(bad, "{}", 2), 0);
        EXPECT_LT(oxa_soeput(bad, nullptr, 0), 0);
        EXPECT_LT(oxa_disconnect(bad), 0);
        EXPECT_LT(oxa_destory(bad), 0);
    }
    // The handle stays valid for the status callback of its destruction.
    ASSERT_EQ(oxa_destory(handle), 0);
    EXPECT_EQ(rec.codes.back(), OXA_DISCONNECTED);
    EXPECT_EQ(rec.curdbs.back(), 0);
    EXPECT_LT(oxa_curdb(handle), 0);
    handle = -1;
}

}  // namespace
