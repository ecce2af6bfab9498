// A network namespace of the calling thread's own (and of the threads and
// programs it starts afterwards) holding only loopback, with nftables rules of
// the test's: what the rules drop or hold touches nothing outside it. The
// thread goes back to its own namespace at the end.
#pragma once

#include <string>

namespace testsupport {

class ThreadNetwork {
  public:
    ThreadNetwork() = default;
    ThreadNetwork(const ThreadNetwork &) = delete;
    ThreadNetwork &operator=(const ThreadNetwork &) = delete;
    ~ThreadNetwork();

    // Enters the namespace, brings its loopback up and loads `rules` (an nft
    // script, kept in `folder`; empty: none). False with the reason when a
    // step failed (not root, nft missing ...).
    bool Enter(const std::string &folder, const std::string &rules, std::string *why);
    // Runs an nft script inside the namespace (a rule added or flushed while
    // the test runs); false with nft's words.
    bool Apply(const std::string &rules, std::string *why);

  private:
    std::string folder_;
    int home_ = -1;
    int scripts_ = 0;
};

} // namespace testsupport
