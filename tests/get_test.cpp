// The commands `taskman get` and `taskman info`: files, messages and status of each case in a
// table.
#include "Console/screen/text.h"
#include "support/site.h"

using namespace test_support;

namespace {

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

const Files kOld = {{"good", "old"}};

void Check(const Row& row) {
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
        EXPECT_TRUE(FileExists(std::filesystem::path(run.Path()) / path) && path[0] != '-') << path;
    }
    EXPECT_EQ(run.Out().empty(), !Has(told, ": finished") && !Has(told, ": skipped"));
}

void Check(const std::vector<Row>& rows) {
    text::UseUtf8();
    InParallel(
        rows.size(), [&](std::size_t i) { Check(rows[i]); }, 8);
}

TEST(Get, LeavesAloneWhatIsInTheWay) {
    Check({
        {"$/good?x $/-good", "exit 0", "-good good", "2 of 2 files finished"},
        {"$/good", "exit 3", "good", "good exists already", kOld},
        {"-f $/good", "exit 0", "good", "good: finished", kOld, {{"good", "abc"}}},
        {"-s $/good $/good2", "exit 0", "good good2", "good: skipped", kOld},
        {"-s $/good", "exit 3", "good", "not a regular file", {{"good", ""}}},
        {"-s --sha256 + $/good", "exit 0", "good", "good: skipped", {{"good", "abc"}}},
        {"-s --sha256 + $/good", "exit 5", "good", "good: mismatch", kOld},
        {"-f -j1 $/good $/good2 $/x/good", "exit 3", "good good2", "refused: another URL"},
        {"-j1 $/good.part $/good2 $/good", "exit 3", "good.part good2", "another URL"},
        {"-j1 $/good.part.info $/x $/good", "exit 3", "good.part.info x", "another URL"},
        {"$/good $/x/good", "exit 3", "good", "refused: another URL"},
        {"--number $/good $/x/good $/y/good.part", "exit 0", "good good.1 good.2 good.part", "",
         kOld},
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
    });
}

TEST(Get, FollowsALinkToItsFile) {
    const Files link = {{"link", "@old"}, {"old", "mine"}};
    Check({
        {"-f $/good -o link", "exit 0", "link old", "", link, {{"old", "abc"}}},
        {"$/404 --failed link", "exit 1", "link old", "", link, {{"old", "$/404\n"}}},
        {"$/good -o link", "exit 3", "link old", "exists already", link},
        {"-f $/good -o link", "exit 3", "link", "no regular file", {{"link", "@none"}}},
        {"$/good --failed link", "exit 3", "link", "", {{"link", "@."}}},
    });
}

TEST(Get, TellsWhyAFileFailed) {
    Check({
        {"-n 4 $/404", "exit 1", "", "404: started\n404: failed: HTTP 404\n"},
        {"--tries 1 -x socks5://^ $/good", "exit 1", "", "good: failed: "},
        {"http://far.invalid/good", "exit 0", "good"},
        {"$/no-length", "exit 0", "no-length", "of 5 B", {}, {{"no-length", "bytes"}}},
        {"$/shrinks", "exit 0", "shrinks", "of 5 B", {}, {{"shrinks", "bytes"}}},
        {"-n 4 $/empty", "exit 0", "empty", "100 % of 0 B", {}, {{"empty", ""}}},
        {"$/good?" + std::string(16'000, 'x'), "exit 0", "good"},
        {"$/leaves", "exit 1", "", "leaves: failed: redirected to what is neither"},
        {"$/huge", "exit 3", "", "huge: failed: no space for "},
        {"--wait 0 $/idle", "exit 1", "", "idle: failed: "},
        {"--retry-after 1 $/later", "exit 1", "", "of 2 s, longer than the 1 s of"},
        {"--sha256 ~ $/good", "exit 5", "", "mismatch: good.part has the SHA-256 digest ba78"},
        {"--worker /bin/true $/good", "exit 1", "", "good: died: "},
        {"--worker / $/good", "exit 1", "", "no worker program at /"},
    });
}

TEST(Get, TellsNothingOfALogin) {
    Check({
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
    });
}

TEST(Get, KnowsWhomToTrust) {
    Check({
        {"--insecure $/good", "exit 0", "good", "taskman: warning: certificates of servers"},
        {"info --insecure --json http://h/", "exit 4", "", "\"insecure\":true,\"exit\":4}"},
        {"--cert=none $/good", "exit 2", "", "--cert: cannot read "},
        {"--key=list -u joe $/good", "exit 2", "list", "taskman: there is a key and no cert",
         List("#")},
    });
}

TEST(Get, EndsWithTheSmallestStatus) {
    Check({
        {"x $/404 $/good", "exit 1", "good", "1 of 3 files finished, 2 failed"},
        {"$/good2 $/good x", "exit 2", "good good2", "", kOld},
        {"$/good -s -i list",
         "exit 5",
         "good list",
         "1 skipped",
         {{"good", "old"}, {"list", "$/good2\t\t~"}}},
    });
}

TEST(Get, TakesAListLineByLine) {
    const std::string b49(49, 'b');
    Check({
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
    });
}

TEST(Get, RefusesWrongUsage) {
    Check({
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
    });
}

TEST(Get, KnowsWhatAPageOffers) {
    Check({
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
    });
}

}  // namespace
