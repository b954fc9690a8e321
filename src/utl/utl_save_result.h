// The result of a save: whether the writer put the change on disk, and the error when it did not.
// A function that saves returns it, and the compiler refuses a call that drops it unread: the caller
// tells the user on failure and keeps the change pending.
#pragma once

class [[nodiscard]] UtlSaveResult {
 public:
  static UtlSaveResult saved() { return UtlSaveResult(0); }
  // A writer's status: 0 saved, anything else the error (-1 when there is none more precise).
  static UtlSaveResult of(int rc) { return UtlSaveResult(rc); }
  static UtlSaveResult failed(int err = -1) { return UtlSaveResult(err == 0 ? -1 : err); }

  bool ok() const { return err_ == 0; }
  explicit operator bool() const { return ok(); }
  int error() const { return err_; }

 private:
  explicit UtlSaveResult(int err) : err_(err) {}
  int err_;
};
