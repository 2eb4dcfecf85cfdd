// A named event as a flag file in the IPC directory: set = the file exists. Whoever sets it
// (the simulator, or a reader for its run and pause requests) also resets it; a set event
// stays set until then.
#pragma once

#include <string>

namespace kx::KXIPC {

class EventSemaphore {
 public:
  // An empty name, or one above 200 characters, throws KxIpcParameterException.
  explicit EventSemaphore(const std::string& name);

  // Waits until the event is set; a negative timeout waits without limit. Returns whether it
  // is set.
  bool Wait(int timeoutMs) const;
  bool IsSet() const;
  // Creates the flag file (and the directory); failures throw KxIpcUnexpectedSystemError.
  void Set() const;
  // Removes the flag file; an event that is not set stays so.
  void Reset() const;
  // Sets and at once resets: a waiter polling the file may miss it, as a pulse may be missed.
  void Pulse() const;

  const std::string& name() const { return name_; }
  const std::string& path() const { return path_; }

 private:
  std::string name_;
  std::string path_;
};

}  // namespace kx::KXIPC
