// A home folder whose certificate database trusts the fake cloud's test CA. The web engine reads the
// certificates it trusts from the NSS database in $HOME/.pki/nssdb: a web view of a process with this
// HOME loads the fake cloud's https pages while the product's own TLS checks stay as they are. Made
// with certutil (Debian's libnss3-tools); empty when the database could not be made.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "child_guard.h"
#include "test_support.h"

namespace lkvtest {

inline std::string homeTrustingCa(const std::string& caFile) {
  const std::string home = makeTempDir("web-home");
  std::error_code ec;
  std::filesystem::create_directories(home + "/.pki/nssdb", ec);
  if (ec) return {};
  const std::string db = "sql:" + home + "/.pki/nssdb";
  const std::vector<std::vector<std::string>> steps = {
      {"/usr/bin/certutil", "-N", "-d", db, "--empty-password"},
      {"/usr/bin/certutil", "-A", "-d", db, "-n", "Fake cloud test CA", "-t", "C,,", "-i", caFile}};
  for (std::vector<std::string> args : steps) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = spawnGuarded(argv[0], argv.data(), environ, -1, -1, false);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  }
  return home;
}

}  // namespace lkvtest
