// The sound files that the audio library's file output writes for the tests, one per test process.
// They are large (about 350 KiB a second) and must not pile up: a file whose process
// has ended is removed when the next test process starts, and a process whose test
// failed keeps its file under the test's name, in place of that test's last failure.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace testsupport {

// `folder/<stem>-<pid>.raw`, for this process; the files `<stem>-<pid>.raw` of
// processes that have ended are removed first.
inline std::string ProcessOutputFile(const std::string& folder, const std::string& stem) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(folder, ec);
    const std::string prefix = stem + "-";
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(prefix, 0) != 0 || it->path().extension() != ".raw") continue;
        const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - 4);
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) continue;
        const long pid = std::strtol(digits.c_str(), nullptr, 10);
        if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) fs::remove(it->path(), ec);
    }
    const std::string path = folder + "/" + prefix + std::to_string(::getpid()) + ".raw";
    fs::remove(path, ec);
    return path;
}

// At the end of a test process: removes `path` when every test passed; otherwise
// keeps it as `<stem>-failed-<first failed test>.raw` beside it and says where.
inline void KeepOutputIfFailed(const std::string& path, const std::string& stem) {
    namespace fs = std::filesystem;
    std::error_code ec;
    testing::UnitTest& unit = *testing::UnitTest::GetInstance();
    if (!unit.Failed()) {
        fs::remove(path, ec);
        return;
    }
    std::string test = "process";
    for (int i = 0; i < unit.total_test_suite_count() && test == "process"; ++i) {
        const testing::TestSuite& suite = *unit.GetTestSuite(i);
        for (int j = 0; j < suite.total_test_count(); ++j) {
            const testing::TestInfo& info = *suite.GetTestInfo(j);
            if (info.result() && info.result()->Failed()) {
                test = std::string(info.test_suite_name()) + "." + info.name();
                break;
            }
        }
    }
    for (char& c : test)
        if (c == '/' || c == ' ') c = '_';
    const fs::path kept = fs::path(path).parent_path() / (stem + "-failed-" + test + ".raw");
    fs::rename(path, kept, ec);
    std::fprintf(stderr, "the sound output of the failed test is kept in %s\n", (ec ? path : kept.string()).c_str());
}

}  // namespace testsupport
