// What a program that converts many files asks of each run beyond korvan's own.
#pragma once

struct RunOptions {
  bool empty_left = false;      // an empty input is left as it is, status 0, nothing said
  bool whole_messages = false;  // every message ends in a line end, the size ones too
  // Every message begins "program: ", names the file and says why (korvan's
  // own messages, where this is nullptr, are kept as they have always been).
  const char* program = nullptr;
  bool regular_only = false;  // what is not a regular file is refused
  bool text_only = false;     // a file that is not one-byte text is left as it is, said
  bool quiet = false;         // nothing said of a file left as it is
  bool null_ended = false;    // --check's list: each name ended by a NUL, as it is
  // A symbolic link of another user, on the way to the file or the file's
  // own name, is not followed; links of the caller's own are.
  bool own_links_only = false;
};
