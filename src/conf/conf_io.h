// File access of the configuration store, over the base layer's file functions.
#pragma once

#include <cstdint>
#include <string>

// The file a commit replaces: `path`, or the file it leads to when it is a symbolic link.
std::string confWrittenPath(const std::string& path);

// Reads the whole file. *opened tells an open failure (missing, no access) from a read error.
int confReadFile(const std::string& path, std::string* content, bool* opened);

// The "-temp" file a commit writes before it moves it over the configuration file. Each step logs its
// own failure and returns the Xerr.
class ConfTempFile {
 public:
  ConfTempFile() = default;
  ~ConfTempFile();
  ConfTempFile(const ConfTempFile&) = delete;
  ConfTempFile& operator=(const ConfTempFile&) = delete;

  // Created afresh (a file a killed commit left there is removed first; a link there is never followed),
  // with the mode of `target`, the file it will replace, when that exists.
  int open(const std::string& path, const std::string& target);
  int write(const std::string& data);
  int close();
  int moveOver(const std::string& target);
  // Closes the file when still open and deletes it.
  void discard();

 private:
  std::string path_;
  void* handle_ = nullptr;
  uint64_t written_ = 0;
};
