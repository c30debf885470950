// The names of this process's threads, as backtraces and per-thread figures show
// them (/proc/self/task/<tid>/comm, at most 15 characters).
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fake {

inline std::vector<std::string> ThreadNames() {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name)) names.push_back(name);  // a thread that just ended has none
    }
    return names;
}

}  // namespace fake
