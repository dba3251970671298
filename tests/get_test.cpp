// The commands `taskman get` and `taskman info`: the real programs against scripted servers.
#include <sys/ioctl.h>

#include <algorithm>
#include <map>
#include <regex>

#include "Console/get/filename.h"
#include "Console/get/inputlist.h"
#include "Console/get/numbering.h"
#include "Console/get/rateshares.h"
#include "Console/screen/text.h"
#include "TaskMan/partrecord.h"
#include "common/platform.h"
#include "support/http_server.h"
#include "support/processes.h"

using namespace test_support;

namespace {

const std::string kSite = "http://www.youtube.com/";

// The formats of all videos. 22 is listed without an address, 18 has one without being listed.
const std::string kMaps =
    "&length_seconds=83&fmt_list=22/1280x720,5/320x240/9,34/640x360"
    "&fmt_url_map=5|" +
    kSite + "media/5,34|" + kSite + "media/34,5|later,18|" + kSite + "media/18,17|ftp://host/17";

// What the site answers, as the proxy at the address: by the address's end.
Reply Site(const std::string& address) {
    static const std::string ok = "status=ok&thumbnail_url=http%3A%2F%2Fp%2F1&title=";
    static const std::string player = std::regex_replace(kMaps, std::regex("&"), "&amp;") + "&amp;";
    static const std::pair<std::string, std::string> bodies[] = {
        {"media/5", "abc"},
        {"media/login", "abc"},
        {"=login", ok + "x&fmt_url_map=1|" + kSite + "media/login,2|http://other.invalid/login"},
        {"media/18", "18"},
        {"media/34", "34"},
        {"watch?v=bare", player},
        {"watch?v=page", "<meta property=\"og:title\" content=\"T &amp; U\">" + player},
        {"=bare", ""},
        {"=page", "status=fail"},
        {"=plain", ok + "My%3A+video%3F" + kMaps},
        {"=long", ok + std::string(244, 'a') + "%C3%A4" + std::string(300, 'a') + kMaps},
        {"=dot", ok + "..profile" + kMaps},
        {"=lines", ok + "a%0D%0Ab%3Dc%0D%0A" + kMaps},
        {"=escape", ok + "%1B%5B2J%9BH%C2%9B%7F.x" + kMaps},
        {"=mapless", "status=ok&title=x&url_encoded_fmt_stream_map=y"},
        {"=empty", "status=ok&fmt_list=,/,&fmt_url_map=|,"},
        {"=huge", ok + std::string(20000, 'x') + kMaps},
    };
    for (const auto& [end, body] : bodies) {
        if (address.ends_with(end)) return Reply::Ok(body);
    }
    return address.ends_with("silent") ? Reply().Silence() : Reply::Status(404, "");
}

HttpServer& Server();

// How often the server was asked for the path.
std::ptrdiff_t Asked(const std::string& path) {
    const auto all = Server().Requests();
    return std::count_if(all.begin(), all.end(),
                         [&](const auto& request) { return Has(request, path + " "); });
}

// One server for all, and the proxy of all other hosts: the address says how it behaves.
std::atomic<bool> g_hold{true};
const char* g_size = "9";  // the first answer only, which breaks off
HttpServer& Server() {
    Site("");  // its texts are made before the server, whose threads use them to the last
    static HttpServer server([](const std::string& request, std::size_t) {
        const std::string address = request.substr(4, request.find(' ', 4) - 4);
        const auto is = [&](const char* what) { return Has(address, what); };
        if (is("login") && !Has(request, "Basic am9lOnNlY3JldA==")) {
            return Reply::Head("0\r\nWWW-Authenticate: Basic realm=x", "", 401);
        }
        if (is(kSite.c_str())) return Site(address);
        if (is("far.invalid") && !Has(request, "Basic dXNlcjpwQHNz")) return Reply::Status(407, "");
        if (is("held")) WaitUntil([] { return !g_hold; });
        if (is("huge")) return Reply::Head("1000000000000000").Send("x");
        if (is("idle")) return Reply::Head("1000").Send(std::string(500, 'x'), 2000);
        if (is("slow")) return Reply::Head("100000000").Stream(100'000);
        if (is("silent")) return Reply().Silence();
        if (is("plenty")) return Reply::Ok(std::string(1'000'000, 'x'));
        if (is("empty")) return Reply::Ok("");
        if (is("no-length")) return Reply::Head("", "bytes");
        if (is("shrinks")) return Reply::Head(std::exchange(g_size, ""), "bytes");
        if (is("leaves")) return Reply::Redirect("ftp://127.0.0.1:1/x");
        if (is("named")) {
            return Reply::Head(
                "3\r\nContent-Disposition: x; filename=\"C:\\d\\a\\\"b\"; "
                "filename*=utf-8''d%2Fr%2Ex",
                "abc");
        }
        if (is("404")) return Reply::Status(404, "no such file");
        return Reply::Ok("abc");
    });
    return server;
}

// What some characters stand for: the server, its host and port, the beginning of a page's address,
// the digest of the server's usual file and another one.
std::string Filled(const std::string& text) {
    const std::map<char, std::string> meanings = {
        {'$', Server().Url("")},
        {'^', Server().Url("").substr(7)},
        {'&', kSite + "watch?v="},
        {'+', "BA7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {'~', std::string(64, '0')},
    };
    std::string filled;
    for (const char c : text) filled += meanings.count(c) > 0 ? meanings.at(c) : std::string(1, c);
    return filled;
}

// Begins the command with arguments that blanks separate.
void Begin(CommandRun& run, const std::string& arguments) {
    std::istringstream words(Filled(arguments));
    run.environment.push_back(Filled("http_proxy=user:p%40ss@^"));
    run.environment.push_back("no_proxy=127.0.0.1");
    run.environment.push_back("HOME=/none");
    run.Start({std::istream_iterator<std::string>(words), {}});
}

struct Pipe {
    Pipe() { EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0); }
    ~Pipe() {
        for (const int end : ends) close(end);
    }
    int ends[2];
};

using Files = std::map<std::string, std::string>;  // contents by name

struct Row {
    std::string command;  // without "get"
    const char* end;
    std::string files;      // afterwards
    std::string says = "";  // on standard error, or on standard output
    Files before = {};      // "" is a directory, "@old" a link to old
    Files after = {};       // what neither holds "abc" nor is as before
};

Files List(const std::string& lines) {
    return {{"list", lines}};
}

const std::vector<Row>& Rows() {
    static const Files old = {{"good", "old"}};
    static const std::string b49(49, 'b');
    static const Files link = {{"link", "@old"}, {"old", "mine"}};
    static const std::vector<Row> rows = {
        // Names and files that are in the way.
        {"$/good?x $/-good", "exit 0", "-good good", "2 of 2 files finished"},
        {"$/good", "exit 3", "good", "good exists already", old},
        {"-f $/good", "exit 0", "good", "good: finished", old, {{"good", "abc"}}},
        {"-s $/good $/good2", "exit 0", "good good2", "good: skipped", old},
        {"-s $/good", "exit 3", "good", "not a regular file", {{"good", ""}}},
        {"-s --sha256 + $/good", "exit 0", "good", "good: skipped", {{"good", "abc"}}},
        {"-s --sha256 + $/good", "exit 5", "good", "good: mismatch", old},
        {"-f -j1 $/good $/good2 $/x/good", "exit 3", "good good2", "refused: another URL"},
        {"-j1 $/good.part $/good2 $/good", "exit 3", "good.part good2", "another URL"},
        {"$/good $/x/good", "exit 3", "good", "refused: another URL"},
        {"--number $/good $/x/good $/y/good.part", "exit 0", "good good.1 good.2 good.part", "",
         old},
        {"-J -f -j1 $/named $/x/named $/good", "exit 3", "good r.x", "r.x: refused: another URL"},
        {"-J --number $/named $/x/named $/y/named", "exit 0", "r.1.x r.2.x r.x", "3 of 3"},
        {"-J $/named", "exit 3", "r.x", "r.x exists already", {{"r.x", "old"}}},
        {"-J -s --sha256 + $/named", "exit 5", "r.x", "r.x: mismatch", {{"r.x", "old"}}},
        {"-J -s $/named", "exit 0", "r.x", "r.x: skipped", {{"r.x", "old"}}},
        {"-J -i list", "exit 0", "list mine", "", List("$/named\tmine")},
        {"-d a/b $/good x", "exit 2", "a", "1 of 2", {}, {{"a", ""}}},
        {"-d a $/good", "exit 3", "a", "refused: cannot create a/good.part", {{"a", "abc"}}},
        {"-d no/b $/good", "exit 3", "no", "cannot make the directory no/b", {{"no", "@gone/x"}}},
        {"$/good -o a\\b", "exit 3", "", "a backslash"},
        {"$/good", "exit 0", "good", "", {{"good.part", "longer"}}, {{"good", "abc"}}},
        // A link stands for the file it leads to.
        {"-f $/good -o link", "exit 0", "link old", "", link, {{"old", "abc"}}},
        {"$/404 --failed link", "exit 1", "link old", "", link, {{"old", "$/404\n"}}},
        {"$/good -o link", "exit 3", "link old", "exists already", link},
        {"-f $/good -o link", "exit 3", "link", "no regular file", {{"link", "@none"}}},
        {"$/good --failed link", "exit 3", "link", "", {{"link", "@."}}},
        // Failures and their reasons.
        {"-n 4 $/404", "exit 1", "", "404: started\n404: failed: HTTP 404\n"},
        {"--tries 2 -x socks5://^ $/good", "exit 1", "", "good: failed: "},
        {"http://far.invalid/good", "exit 0", "good"},
        {"$/no-length", "exit 0", "no-length", "of 5 B", {}, {{"no-length", "bytes"}}},
        {"$/shrinks", "exit 0", "shrinks", "of 5 B", {}, {{"shrinks", "bytes"}}},
        {"-n 4 $/empty", "exit 0", "empty", "100 % of 0 B", {}, {{"empty", ""}}},
        {"$/good?" + std::string(16'000, 'x'), "exit 0", "good"},
        {"$/leaves", "exit 1", "", "leaves: failed: redirected to what is neither"},
        {"$/huge", "exit 3", "", "huge: failed: no space for "},
        {"--wait 0 $/idle", "exit 1", "", "idle: failed: "},
        {"--sha256 ~ $/good", "exit 5", "", "mismatch: good.part has the SHA-256 digest ba78"},
        {"--worker /bin/true $/good", "exit 1", "", "good: died: "},
        {"--worker / $/good", "exit 1", "", "no worker program at /"},
        // Logins, of which nothing is told.
        {"-v http://joe:secret@^/login", "exit 0", "login", ", http://127.0.0.1:"},
        {"-u joe:other http://joe:secret@^/login", "exit 0", "login"},
        {"-u joe:wrong $/login", "exit 1", "", "login: failed: HTTP 401\n"},
        {"-u @file $/login", "exit 0", "file login", "", {{"file", "joe:secret\r\n"}}},
        {"--netrc=file $/login",
         "exit 0",
         "file login",
         "",
         {{"file", "machine 127.0.0.1 login joe password secret"}}},
        {"--netrc=file http://joe:secret@^/login",
         "exit 0",
         "file login",
         "",
         {{"file", "default login x"}}},
        {"--netrc $/login", "exit 2", "", "--netrc: cannot read /none/.netrc: "},
        {"--netrc=. $/login", "exit 2", "", "/. is not a regular file"},
        {"--netrc=list -u joe $/login", "exit 2", "list", "--user excludes --netrc", List("#")},
        {"http://joe:secret@x@^/login http://joe:secret@h/\x1b", "exit 2", "", "written %40"},
        {"info --json http://joe:secret@h/?v=x", "exit 4", "", "\"address\":\"http://h/?v=x\""},
        {"info http://joe:secret@www.youtube.com/watch?v=login", "exit 0", "", "Title   x\n"},
        {"-u joe:secret --format 1 &login", "exit 0", "x.flv"},
        {"-u joe:secret --format 2 &login", "exit 1", "", "x.flv: failed: HTTP 401"},
        {"-H @file --format 2 &login",
         "exit 1",
         "file",
         "x.flv: failed: HTTP 401",
         {{"file", "Authorization: Basic am9lOnNlY3JldA==\n"}}},
        // Whom to trust, and as whom to appear.
        {"--insecure $/good", "exit 0", "good", "taskman: warning: certificates of servers"},
        {"info --insecure --json http://h/", "exit 4", "", "\"insecure\":true,\"exit\":4}"},
        {"--cert=none $/good", "exit 2", "", "--cert: cannot read "},
        {"--key=list -u joe $/good", "exit 2", "list", "taskman: there is a key and no cert",
         List("#")},
        // In several orders: the smallest status wins.
        {"x $/404 $/good", "exit 1", "good", "1 of 3 files finished, 2 failed"},
        {"$/good2 $/good x", "exit 2", "good good2", "", old},
        {"$/good -s -i list",
         "exit 5",
         "good list",
         "1 skipped",
         {{"good", "old"}, {"list", "$/good2\t\t~"}}},
        // Lists.
        {"$/good -i list", "exit 1", "a good good2 list", "3 of 4",
         List("#\n \t\r\n$/good2 \r\n$/404\n $/good3\ta\t + \t")},
        {"-j1 -i list", "exit 2", "good list",
         "ftp://h/x\\x1b[2J: refused: not an http or https address\n"
         "http:///x: refused: the address names no host\n"
         "http://h/a b: refused: a blank or control character in the address\n"
         "http://h: refused: a zero byte in the name\n"
         "http://h: refused: the name of a file is needed\n"
         "http://h: refused: the third column is no SHA-256 digest\n"
         "http://h: refused: the line has more than three columns\n"
         "x: refused: the line begins without an address\n" +
             b49 + "..." + b49.substr(1) +
             ": refused: the line is longer than 20480 bytes\ngood: started\n",
         List("ftp://h/x\x1b[2J\nhttp:///x\nhttp://h/a b\nhttp://h\tx" + std::string(1, '\0') +
              "\nhttp://h\tx/\nhttp://h\tx\t12\nhttp://h\t\t\tx\n\tx\n" +
              std::string(200'000, 'b') + "\n$/good")},
        {"http://h/" + std::string(16'376, 'x'), "exit 2", "", "longer than 16384 bytes"},
        {"-H a:" + std::string(60'000, 'x') + " http://h/" + std::string(9000, 'x'), "exit 2", "",
         "the request is longer than 65536 bytes"},
        {"-j1 -i list --failed list", "exit 1", "good list", "",
         List("# all\nx\n$/good\n$/404\tn\t+\n$/good3\t\t~"),
         List("x\n$/404\tn\t+\n$/good3\t\t~\n")},
        {"-i list --failed list", "exit 2", "good list", "2 failed",
         List("\xEF\xBB\xBF$/good\nx\ta\t\tb\n\tn\n"), List("x\ta\t\tb\n\tn\n")},
        {"-i list --failed list", "exit 2", "list", "", List(std::string(21'000, 'x')),
         List(std::string(20'481, 'x') + "\n")},
        {"--worker /nowhere/w -i list --failed list", "exit 1", "list",
         "no worker program at /nowhere/w", List("$/good\n#"), List("$/good\n")},
        {"-i .", "exit 2", "", ". is a directory"},
        {"$/good --failed a/x", "exit 0", "a good", "", {}, {{"a", ""}}},
        // Usage.
        {"", "exit 2", "", "taskman get --help"},
        {"-o - --json $/good", "exit 2", "", "--json and --output - exclude each other"},
        {"-j", "exit 2", "", "-j: a value is missing"},
        {"--limit-rate 1023 x", "exit 2", "", "--limit-rate: Value 1023 is no rate of 1k to"},
        {"--limit-rate 1025G x", "exit 2", "", "Value 1025G is no rate"},
        {"--limit-rate 1kb x", "exit 2", "", "Value 1kb is no rate"},
        {"--limit-rate 1024g $/good", "exit 0", "good"},
        {"-oa -ob x", "exit 2", "", "--output: given more than once"},
        {"--dir= b x", "exit 2", "", "--dir: the value is empty"},
        {"-j+3 x", "exit 2", "", "--jobs: "},
        {"--json=true x", "exit 2", "", "takes no value"},
        {"-vfz x", "exit 2", "", "unknown option -z "},
        {"--format 5 --size 1x1 x", "exit 2", "", "--size excludes --format"},
        {"$/good $/404 -o x", "exit 2", "", "--output"},
        {"-i list --sha256 +", "exit 2", "", "--sha256"},
        {"--tries 101 $/good", "exit 2", "", "--tries"},
        {"-n 11 $/good", "exit 2", "", "--connections: Value 11 not in range 1 to 10"},
        {"--progress fast $/good", "exit 2", "", "auto|bar|plain|none"},
        {"-H X:1 -H Range:secret $/good", "exit 2", "", "--header: the header Range is the worker"},
        {"--hedaer=secret $/good", "exit 2", "", "unknown option --hedaer ("},
        {"--sha256 12 $/good", "exit 2", "", "64 hexadecimal digits"},
        {"-x ftp://u:secret@h $/good", "exit 2", "", "--proxy: the scheme"},
        // Pages.
        {"info &plain", "exit 0", "",
         "Title   My: video?\nLength  1:23\n\nID  Frame\n22  1280x720  no address\n5   320x240\n"
         "34  640x360   taken\n18  unknown\n17  unknown\n"},
        {"info &escape", "exit 0", "", "Title   \\x1b[2J\\x9bH\\xc2\\x9b\\x7f.x\n"},
        {"info &escape --json --size 640x360", "exit 0", "",
         R"({"v":2,"event":"page","title":"\u001b[2J\ufffdH\u009b\u007f.x",)"
         R"("title_hex":"1b5b324a9b48c29b7f2e78","length_seconds":83,"thumbnail_url":)"
         R"("http://p/1","formats":[{"id":"22","width":1280,"height":720,"url":null,"taken":)"},
        {"info &mapless", "exit 0", "", "Length  unknown\nNo formats.\n"},
        {"info &plain --size 300x200", "exit 0", "", "5   320x240   taken\n34  640x360\n"},
        {"info &plain --size 1280x720 --url", "exit 0", "", kSite + "media/34\n"},
        {"info &empty --size 1x1", "exit 4", "", "no such format"},
        {"info &unknown", "exit 4", "", "not resolved: HTTP 404"},
        {"info &huge --json", "exit 4", "",
         R"( is too long","status":null,"retry_after":null,"exit":4})"},
        {"info http://host/?v=x", "exit 4", "", "not a page of " + kSite},
        {"info &plain --size 32768x1", "exit 2", "", "--size"},
        {"--size 640x360 &plain -ox", "exit 0", "x", "", {}, {{"x", "34"}}},
        {"--format 18 &page -ox", "exit 0", "x", "", {}, {{"x", "18"}}},
        {"-j1 --format 5 &dot &plain &dot", "exit 3", "My video.flv profile.flv", "another URL"},
        {"-j1 --format 5 &page &bare &lines &escape &long", "exit 0",
         "T & U.flv [2J_H.x.flv a.flv " + std::string(244, 'a') + ".flv bare.flv"},
        {"--format 5 &unknown", "exit 4", "", "not resolved: HTTP 404"},
        {"--format 22 &plain", "exit 4", "", "no such format"},
        {"--format 17 &plain", "exit 2", "", "not an http"},
    };
    return rows;
}

TEST(Get, EndsWithTheStatusOfItsFiles) {
    text::UseUtf8();
    const auto look = [](std::size_t number) {
        const Row& row = Rows()[number];
        SCOPED_TRACE(row.command);
        const bool info = row.command.starts_with("info ");
        CommandRun run(info ? "info" : "get");
        for (const auto& [name, content] : row.before) {
            if (content.empty()) {
                std::filesystem::create_directory(run.Path(name));
            } else if (content[0] == '@') {
                std::filesystem::create_symlink(content.substr(1), run.Path(name));
            } else {
                WriteFile(run.Path(name), Filled(content));
            }
        }
        Begin(run, row.command.substr(info ? 5 : 0));
        EXPECT_EQ(run.End(), row.end);
        EXPECT_EQ(run.Files(), row.files);
        EXPECT_EQ(run.SharedNames(), std::vector<std::string>());
        const std::string told = run.Err() + run.Out();
        EXPECT_TRUE(Has(told, row.says) && !Has(told, "secret")) << told;
        std::istringstream lines(told);
        for (std::string line; std::getline(lines, line);) EXPECT_EQ(line, text::Printable(line));
        if (info) return;
        // What is there has its bytes, and nothing else is told on standard output.
        Files known = row.after;
        known.insert(row.before.begin(), row.before.end());
        for (const auto& entry : std::filesystem::directory_iterator(run.Path(""))) {
            if (entry.is_symlink()) continue;
            const auto found = known.find(entry.path().filename());
            EXPECT_EQ(ReadFile(entry.path()), found == known.end() ? "abc" : Filled(found->second));
        }
        std::istringstream paths(run.Out());
        for (std::string path; std::getline(paths, path);) {
            EXPECT_TRUE(FileExists(std::filesystem::path(run.Path()) / path) && path[0] != '-')
                << path;
        }
        EXPECT_EQ(run.Out().empty(), !Has(told, ": finished") && !Has(told, ": skipped"));
    };
    InParallel(Rows().size(), look, 32);
}

TEST(Get, NoAddressHasAHostileName) {
    text::UseUtf8();
    const std::string a248(248, 'a');
    const std::pair<std::string, std::string> rows[] = {
        {"dir/file.iso", "file.iso"},
        {"file?name=/x/y#z", "file"},
        {"a%20b%2Bc", "a b+c"},
        {"%20%20", "download"},
        {"...%2ex", "x"},
        {"..%2F..%2Fetc%2Fpasswd", "passwd"},
        {"%2e%2Eprofile", "profile"},
        {"%01.%02.bashrc%00%7f", "bashrc"},
        {"%1b%5B31mred%0a", "[31mred"},
        {"C:%5Cboot", "C:_boot"},
        {"%zz%4", "%zz%4"},
        {"%C3%A4%C2%85%E2%80%AEx", "\u00e4x"},
        {"%E4.txt%C3", "_.txt_"},
        {"%C0%AF%ED%A0%80", "_____"},
        {"%E0%80%AF%BF", "____"},
        {a248 + "bcd", a248 + "b"},
        {a248 + "%C3%A4", a248},
        {a248 + ".tar.gz", a248.substr(6) + ".tar.gz"},
    };
    for (const auto& [path, name] : rows) EXPECT_EQ(NameFromAddress("http://h/" + path), name);
    const std::pair<std::string, std::string> servers[] = {
        {"C:\\d/..x\\.y\n", "y"},
        {"x.PART", "x.PART_"},
        {"x.part.info", "x.part.info_"},
        {a248 + ".part", a248},
        {"x/", ""},
        {" ", ""},
    };
    for (const auto& [given, name] : servers) EXPECT_EQ(NameFromServer(given), name);
    const std::pair<std::string, std::string> numbered[] = {
        {"a.b/a", "a.b/a.7"},
        {"a.iso", "a.7.iso"},
        {"x/.tar.gz", "x/.tar.7.gz"},
        {"x/a.tar.gz", "x/a.7.tar.gz"},
        {".x", ".x.7"},
        {"a.part", "a.part.7"},
        {a248 + "bc.x", a248.substr(3) + ".7.x"},
        {"a." + a248, "a." + a248.substr(3) + ".7"},
    };
    for (const auto& [path, name] : numbered) EXPECT_EQ(NumberedPath(path, 7), name);
}

TEST(Get, NewerFilesOnly) {
    HttpServer server([](const std::string& request, std::size_t) {
        if (Has(request, "If-None-Match: W/\"1\"\r\n")) return Reply::Head("", "", 304);
        return Reply().Send("HTTP/1.1 200 X\r\nETag: W/\"1\"\r\nContent-Length: 3\r\n\r\nabc");
    });
    const TempDir directory;
    const std::string path = directory.Path("file");
    WriteFile(path, "old");
    if (platform::SetAttribute(Descriptor(open(path.c_str(), O_RDWR)).Get(), "user.x", "y") != 0) {
        GTEST_SKIP() << "the file system keeps no attributes";
    }
    const auto get = [&](const std::string& arguments, const std::string& end) {
        CommandRun run;
        Begin(run, "-N -o " + path + " " + arguments);
        EXPECT_EQ(run.End(), end);
        EXPECT_EQ(ReadFile(path), "abc");
        return run.Err() + run.Out();
    };
    const auto says = [](const std::string& told, const std::string& what) {
        EXPECT_TRUE(Has(told, what)) << told;
    };
    says(get(server.Url(), "exit 0"), "file: finished");
    says(get(server.Url(), "exit 0"), "file: unchanged\n" + path + "\n");
    says(get(server.Url() + Filled(" --sha256 ~"), "exit 5"), "file: mismatch");
    says(get(server.Url("/other"), "exit 0"), "file: finished");
    WriteFile(path, "new");
    says(get(server.Url("/other"), "exit 0"), "file: finished");
}

// Replies to the first request for /busy of those that break off in the middle of a file, and to
// the second.
HttpServer::Script BusyOnce(const std::string& retryAfter) {
    return [retryAfter](const std::string& request, std::size_t number) {
        const std::string head = "ETag: \"1\"\r\nContent-Length: 6\r\n";
        const bool rest = Has(request, "Range: bytes=3-");
        if (number == 0) {
            return Reply()
                .Send("HTTP/1.1 200 X\r\n" + head + "\r\nabc")
                .Pause(std::chrono::milliseconds(50))
                .Reset();
        }
        if (number == 1) return Reply::Head("0\r\nRetry-After: " + retryAfter, "", 429);
        return Has(request, "/busy") && rest
                   ? Reply().Send(
                         "HTTP/1.1 206 X\r\nETag: \"1\"\r\nContent-Length: 3\r\n"
                         "Content-Range: bytes 3-5/6\r\n\r\ndef")
                   : Reply::Ok("abc");
    };
}

TEST(Get, ABusyHostRests) {
    HttpServer moment(BusyOnce("1")), hour(BusyOnce("3600"));
    CommandRun run, late, stopped;
    Begin(run, "-j1 " + moment.Url("/busy") + " " + moment.Url("/next") + " $/good");
    EXPECT_EQ(run.End(), "exit 0");
    EXPECT_EQ(ReadFile(run.Path("busy")), "abcdef");
    const std::string told = run.Err();
    EXPECT_TRUE(Has(told, moment.Url("").substr(7) + " is busy: waiting 1 s\n")) << told;
    EXPECT_LT(told.find("good: finished"), told.find("busy: finished")) << told;
    EXPECT_EQ(told.find("busy: started"), told.rfind("busy: started")) << told;
    EXPECT_LT(told.find("busy: continues"), told.find("next: started")) << told;

    Begin(late, "-j1 " + hour.Url("/busy"));
    EXPECT_EQ(late.End(), "exit 1");
    EXPECT_TRUE(Has(late.Err(), "pause of 3600 s, longer than the 120 s of --retry-after"))
        << late.Err();
    HttpServer again(BusyOnce("3600"));
    Begin(stopped,
          "-j1 --retry-after 3600 --failed list " + again.Url("/busy") + " " + again.Url("/next"));
    EXPECT_TRUE(stopped.Says("is busy: waiting 3600 s"));
    stopped.Signal(SIGINT);
    EXPECT_EQ(stopped.End(), "signal 2");
    EXPECT_EQ(ReadFile(stopped.Path("list")),
              again.Url("/busy") + "\n" + again.Url("/next") + "\n");
    EXPECT_TRUE(Has(stopped.Files(), "busy.part")) << stopped.Files();
}

TEST(Get, AHostServesNoMoreThanItShould) {
    std::atomic<int> now{0}, most{0};
    HttpServer narrow([&](const std::string&, std::size_t) {
        most = std::max<int>(most, ++now);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        --now;
        return Reply::Ok("abc");
    });
    CommandRun run;
    Begin(run, "-j4 --per-host 1 " + narrow.Url("/a") + " " + narrow.Url("/b") + " " +
                   narrow.Url("/c") + " $/good");
    EXPECT_EQ(run.End(), "exit 0");
    EXPECT_EQ(most, 1);
    EXPECT_LT(run.Err().find("good: started"), run.Err().find("b: started")) << run.Err();
    EXPECT_LT(run.Err().find("b: started"), run.Err().find("c: started")) << run.Err();
}

TEST(Get, ATargetBelongsToOneDownload) {
    g_hold = true;
    CommandRun run, other, next;
    Begin(run, "$/held");
    ASSERT_TRUE(run.Says("held: started"));
    Begin(other, "$/good -o " + run.Path("held"));
    EXPECT_EQ(other.End(), "exit 3");
    EXPECT_TRUE(Has(other.Err(), "another download writes")) << other.Err();
    Begin(next, "--number $/good -o " + run.Path("held"));
    EXPECT_EQ(next.End(), "exit 0");
    EXPECT_EQ(run.Files(), "held.1 held.part held.part.info");
    unlink(run.Path("held.1").c_str());
    WriteFile(run.Path("held"), "mine");
    g_hold = false;
    EXPECT_EQ(run.End(), "exit 3");
    EXPECT_TRUE(Has(run.Err(), "held appeared meanwhile")) << run.Err();
    EXPECT_EQ(run.Files() + " " + ReadFile(run.Path("held")), "held mine");
}

TEST(Get, AFileThatIsReplacedKeepsItsRights) {
    CommandRun run, refused;
    WriteFile(run.Path("good"), "mine");
    chmod(run.Path("good").c_str(), 0640);
    Begin(run, "-f $/good");
    EXPECT_EQ(run.End(), "exit 0");
    struct stat now {};
    EXPECT_EQ(stat(run.Path("good").c_str(), &now), 0);
    EXPECT_EQ(now.st_mode & 07777, 0640U);
    chmod(run.Path("good").c_str(), 0440);
    if (geteuid() == 0) return;
    Begin(refused, "-f $/good -o " + run.Path("good"));
    EXPECT_EQ(refused.End(), "exit 3");
    EXPECT_TRUE(Has(refused.Err(), "good: refused: cannot replace")) << refused.Err();
}

TEST(Get, InterruptedItLeavesNothingButTheList) {
    const struct {
        const char* address;
        int signal, count;
    } cases[] = {
        {"$/slow", SIGINT, 1},   {"$/slow", SIGHUP, 1},   {"$/slow", SIGTERM, 2},
        {"$/silent", SIGINT, 2}, {"&silent", SIGTERM, 1}, {"--format=5 &silent", SIGINT, 2},
    };
    InParallel(std::size(cases), [&](std::size_t number) {
        const auto& [address, signal, count] = cases[number];
        SCOPED_TRACE(testing::Message() << address << " " << signal << " x " << count);
        const bool get = *address == '$';
        const std::string path = Filled(address);
        const std::string list = Filled(path + "\n" + path + "\tx-2\t+\n$/good\n$/good3\n");
        Pipe pipe;
        const std::string sent = list + "http://the-end-of-the-list-did-not-co";
        ASSERT_EQ(write(pipe.ends[1], sent.data(), sent.size()), ssize_t(sent.size()));
        CommandRun run(*address == '&' ? "info" : "get");
        run.input = pipe.ends[0];
        Begin(run, get ? "--json --no-continue -j2 -i - --failed list" : address);
        const pid_t worker = run.Worker();
        ASSERT_GT(worker, 0);
        // Whoever reads the command's output does not wait for its worker.
        const std::string output = "/proc/" + std::to_string(worker) + "/fd/1";
        EXPECT_EQ(std::filesystem::read_symlink(output), "/dev/null");
        EXPECT_TRUE(!get || WaitUntil([&] { return Has(run.Out(), "\"file\":2"); }));
        run.Signal(signal);
        ASSERT_TRUE(run.Says(get ? "stopping 2 downloads (again: end now)\n" : "end now)\n"));
        if (count == 2) run.Signal(signal);
        EXPECT_EQ(run.End(), "signal " + std::to_string(signal));
        EXPECT_TRUE(WaitUntil([&] { return kill(worker, 0) != 0; }));
        EXPECT_EQ(run.SharedNames(), std::vector<std::string>());
        EXPECT_EQ(run.Files(), get ? "list" : "");
        if (!get) return;
        const std::string out = run.Out(), exit = std::to_string(128 + signal);
        EXPECT_TRUE(Has(out, "\"stopped\":2,\"not_begun\":2,\"bytes\":0,\"exit\":" + exit)) << out;
        // All of it is to be done again, the running ones in any order.
        const std::string left = ReadFile(run.Path("list"));
        EXPECT_EQ(std::multiset<char>(left.begin(), left.end()),
                  std::multiset<char>(list.begin(), list.end()));
    });
}

TEST(Get, AListWithAPasswordIsForItsOwner) {
    const TempDir directory;
    const std::string path = directory.Path("list");
    const mode_t mask = umask(022);
    const std::pair<const char*, mode_t> rows[] = {
        {"http://u:p@h/", 0600}, {"ftp://u:p@h", 0600},     {"u:p@h", 0600},
        {"http://u@h", 0644},    {"http://u:@h/x", 0644},   {"http://h/u:p@h", 0644},
        {"http:///u:p@h", 0600}, {"n\thttp://u:p@h/", 0600}};
    for (const auto& [address, mode] : rows) {
        FailedList list;
        ASSERT_EQ(list.Open(path), "");
        list.Add({"http://first"});
        list.Add(ReadListLine(address));
        EXPECT_EQ(std::filesystem::status(path + ".part").permissions(),
                  std::filesystem::perms(mode))
            << address;
        EXPECT_EQ(list.Finish(false), "");
        EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms(mode))
            << address;
    }
    umask(mask);
}

// The file, slowly, or at once the part of it that is asked for.
Reply File(const std::string& request, const std::string& body, const std::string& header) {
    const std::size_t range = request.find("\r\nRange: bytes=");
    const bool part = range != std::string::npos && Has(request, "If-Range: \"tag\"");
    const std::size_t begin = part ? std::stoul(request.substr(range + 15)) : 0;
    const std::string size = std::to_string(body.size());
    const std::string code = part ? "206\r\nContent-Range: bytes " + std::to_string(begin) + "-" +
                                        std::to_string(body.size() - 1) + "/" + size
                                  : "200";
    return Reply()
        .Send("HTTP/1.1 " + code + header +
              "\r\nETag: \"tag\"\r\nConnection: close\r\nContent-Length: " +
              std::to_string(body.size() - begin) + "\r\n\r\n")
        .Send(body.substr(begin), part ? 0 : body.size() / 4);
}

TEST(Get, WhatDidNotFinishIsContinued) {
    const struct {
        const char *ends, *kill, *then, *file, *says;
    } cases[] = {
        {"INT", "", "", "file", "file: continues at "},
        {"INT", "INT", "", "file", "file: continues at "},
        {"KILL", "", "-v", "file", "file: continues at "},
        {"worker", "", "", "file", "file: continues at "},
        {"INT", "", "--no-continue", "file", "file: started"},
        {"INT", "", "--sha256 ~", "", "file: continues at "},
        {"INT", "record", "-v", "file", "file: starts over: the record of the partial file is dam"},
    };
    const std::string body = TestBytes(1'000'000);
    InParallel(std::size(cases), [&](std::size_t number) {
        const auto& [ends, kill, then, file, says] = cases[number];
        const std::string how = ends, also = kill;
        SCOPED_TRACE(how + " " + also + " " + then);
        HttpServer server([&](const std::string& request, std::size_t) {
            return File(request, body, also == "INT" ? "" : "\r\nAccept-Ranges: bytes");
        });
        CommandRun run, next;
        const std::string target = " -o " + run.Path("file") + " " + server.Url();
        Begin(run, target);
        const platform::ProcessWatch worker(run.Worker());
        ASSERT_TRUE(WaitUntil([&] { return HasPartRecord(run.Path("file.part")); }));
        if (how == "worker") {
            worker.Signal(SIGKILL);
        } else {
            run.Signal(how == "INT" ? SIGINT : SIGKILL);
        }
        if (also == "INT") run.Signal(SIGINT);
        run.End();
        EXPECT_TRUE(WaitUntil([&] { return worker.Gone(); }));
        EXPECT_EQ(run.Files(), "file.part file.part.info");
        const std::string kept = " %): the same command continues it";
        EXPECT_EQ(Has(run.Err(), kept + (also == "INT" ? " if the server serves parts\n" : "\n")),
                  how != "KILL");
        const std::size_t came = std::filesystem::file_size(run.Path("file.part"));
        if (also == "record") WriteFile(run.Path("file.part.info"), "taskman partial file 1\n");
        Begin(next, then + target);
        EXPECT_EQ(next.End(), *file == '\0' ? "exit 5" : "exit 0");
        EXPECT_TRUE(Has(next.Err(), says)) << next.Err();
        EXPECT_EQ(run.Files(), file);
        EXPECT_TRUE(*file == '\0' || ReadFile(run.Path("file")) == body);
        // Nothing is asked for twice, but what a killed process had not noted.
        ASSERT_EQ(server.RequestCount(), 2U);
        const std::string asked = server.Requests()[1];
        EXPECT_EQ(Has(asked, "Range:"), Has(says, "continues"));
        if (!Has(says, "continues")) return;
        const std::size_t range = asked.find("Range: bytes=");
        ASSERT_NE(range, std::string::npos);
        const std::size_t begin = std::stoul(asked.substr(range + 13));
        EXPECT_TRUE(begin == came || (begin < came && (how == "worker" || also == "INT")))
            << begin << " of " << came;
    });
}

TEST(RateShares, AreAsTheTableSays) {
    constexpr double kAny = 1e9;
    // What a file's server can send in the first and in the second minute, and what comes in the
    // second one; KiB per second.
    struct File {
        double first, then, comes;
    };
    const struct {
        const char* name;
        std::uint64_t rate;
        std::vector<File> files;
    } rows[] = {
        {"one", 100 << 10, {{kAny, kAny, 100}}},
        {"two and a half each", 20 << 10, std::vector<File>(8, {kAny, kAny, 2.5})},
        {"a fraction", 1500, {{kAny, kAny, 1500.0 / 1024}}},
        {"slow ones",
         1000 << 10,
         {{50, 50, 50}, {70, 70, 70}, {kAny, kAny, 430}, {kAny, kAny, 430}}},
        {"a dead one", 100 << 10, {{0, 0, 0}, {kAny, kAny, 97}}},
        {"one gets faster", 100 << 10, {{5, kAny, 48}, {kAny, kAny, 52}}},
        {"one gets slower", 100 << 10, {{kAny, 10, 10}, {kAny, kAny, 84}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RateShares shares(row.rate);
        EXPECT_EQ(shares.MostFiles(), row.rate / 1024);
        std::map<std::string, double> now, told;  // bytes per second; told a second later
        std::vector<double> came(row.files.size());
        for (std::size_t i = 0; i < row.files.size(); ++i) told[std::to_string(i)] = -1;
        double given = 0;
        for (int second = 0; second < 120; ++second) {
            shares.ShareOut(told);
            told = std::exchange(now, {});
            for (std::size_t i = 0; i < row.files.size(); ++i) {
                const std::string name = std::to_string(i);
                if (second == 0) told[name] = -1;
                const File& file = row.files[i];
                const double comes =
                    std::min<double>(shares.Of(name), second < 60 ? file.first : file.then);
                now[name] = comes * 1024;
                if (second >= 60) came[i] += comes / 60;
                given += shares.Of(name) * 1024;
            }
            EXPECT_LE(given, static_cast<double>(row.rate) * (second + 1));
            shares.NextSecond();
        }
        for (std::size_t i = 0; i < row.files.size(); ++i) {
            EXPECT_NEAR(came[i], row.files[i].comes, 0.05 * row.files[i].comes) << i;
        }
    }
}

TEST(Get, TheRateGoesToTheFilesThatRun) {
    HttpServer server([](const std::string& request, std::size_t) {
        return Reply::Ok(std::string(Has(request, "/small") ? 60'000 : 9'000'000, 'x'));
    });
    CommandRun run;
    Begin(run, "--limit-rate 100k " + server.Url("/small") + " " + server.Url("/big"));
    const auto shares = [&] {
        std::string section = ReadFile("/dev/shm/" + SectionName(run.Pid()));
        section.resize(SHARE_MEM_SIZE);
        std::multiset<int> rates;
        for (int i = 0; i < TASK_SLOT_COUNT; ++i) {
            const tagTaskContext& slot = *SlotAt({0, section.data(), nullptr}, i);
            if (*slot.szTaskID != '\0') rates.insert(slot.nReserved3);
        }
        return rates;
    };
    EXPECT_TRUE(WaitUntil([&] { return shares() == std::multiset<int>{50, 50}; }));
    EXPECT_TRUE(WaitUntil([&] { return shares() == std::multiset<int>{100}; }));
    run.Signal(SIGINT);
    EXPECT_EQ(run.End(), "signal 2");
}

TEST(Get, NeitherAListWithoutALineNorABlockedSignalDelaysTheEnd) {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    CommandRun run;
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
    Begin(run, "-i /dev/zero --failed list");
    pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return !run.SharedNames().empty(); }));
    run.Signal(SIGTERM);
    EXPECT_EQ(run.End(), "signal 15");
}

TEST(Get, ADiskThatNeverAnswersDelaysTheEndByElevenSeconds) {
    ChildProcess run;
    std::string list;
    for (int i = 10; i < 50; ++i) list += Filled("$/stuck\t") + std::to_string(i) + "\n";
    WriteFile(run.Path("list"), list);
    run.Start({STUCK_TASKMAN_PATH, "get", "--json", "-j8", "-i", "list"});
    // A thread for each of 24 files waits for the disk.
    EXPECT_TRUE(WaitUntil([] { return Asked("/stuck") == 24; }));
    run.Signal(SIGTERM);
    EXPECT_EQ(run.End(), "signal 15");
    EXPECT_TRUE(Has(run.Out(), "\"files\":24,\"finished\":0,")) << run.Out();
    EXPECT_EQ(run.Files(), "list");
}

TEST(Get, ABrokenOutputEndsLikeSigterm) {
    Pipe output;
    close(std::exchange(output.ends[0], -1));
    CommandRun run;
    run.output = output.ends[1];
    Begin(run, "$/good $/slow");
    EXPECT_EQ(run.End(), "signal 15");
    EXPECT_EQ(run.Files(), "good");
    CommandRun full;
    const int device = open("/dev/full", O_WRONLY | O_CLOEXEC);
    full.output = device;
    Begin(full, "$/good $/slow");
    EXPECT_EQ(full.End(), "signal 15");
    EXPECT_TRUE(Has(full.Err(), "cannot write standard output: No space left")) << full.Err();
    close(device);
}

TEST(Get, StandardOutputGetsACheckedFile) {
    for (const bool fits : {true, false}) {
        CommandRun run;
        run.environment.push_back("TMPDIR=" + run.Path());
        Begin(run, std::string("-o - $/good --sha256 ") + (fits ? "+" : "~"));
        EXPECT_EQ(run.End(), fits ? "exit 0" : "exit 5");
        EXPECT_EQ(run.Out() + run.Files(), fits ? "abc" : "");
    }
    CommandRun slow;
    Begin(slow, "-o - -d . $/slow");
    EXPECT_TRUE(slow.Worker() > 0 && slow.Files().ends_with(".part"));
    struct stat part {};
    stat(slow.Path(slow.Files()).c_str(), &part);
    EXPECT_EQ(part.st_mode & 07777, 0600U);
    slow.Signal(SIGINT);
    EXPECT_EQ(slow.End(), "signal 2");
    EXPECT_EQ(slow.Out() + slow.Files(), "");
}

TEST(Get, AReaderThatTakesNothingDelaysNoEnd) {
    for (const char* arguments : {"--json -i list", "-o - -d . $/plenty"}) {
        Pipe output;
        CommandRun run;
        WriteFile(run.Path("list"), Repeated(2000, "x\n"));
        run.output = output.ends[1];
        Begin(run, arguments);
        int held = 0;
        EXPECT_TRUE(WaitUntil(
            [&] { return ioctl(output.ends[0], FIONREAD, &held) == 0 && held > 50'000; }));
        EXPECT_EQ(run.Files(), "list");  // SIGKILL could not leave more
        run.Signal(SIGINT);
        EXPECT_EQ(run.End(), "signal 2");
        EXPECT_EQ(run.Files(), "list");
    }
}

}  // namespace
