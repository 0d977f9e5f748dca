// A writable argv built from strings, ending with a null pointer like the
// one the system hands to main.
#pragma once

#include <string>
#include <vector>

namespace cmdtest {

class Argv {
  public:
    Argv(std::initializer_list<std::string> args) : Argv(std::vector<std::string>(args)) {}
    explicit Argv(std::vector<std::string> args) : storage_(std::move(args)) {
        storage_.insert(storage_.begin(), "corvel");
        for (std::string& s : storage_) ptrs_.push_back(s.data());
        ptrs_.push_back(nullptr);
    }
    Argv(const Argv&) = delete;
    Argv& operator=(const Argv&) = delete;
    int argc() const { return static_cast<int>(storage_.size()); }
    char** argv() { return ptrs_.data(); }

  private:
    std::vector<std::string> storage_;
    std::vector<char*> ptrs_;
};

}  // namespace cmdtest
