// Which files korvan-in-place has met already, so that two names of one file
// are converted once, and two links of one file never at the same time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "files.h"
#include "outcome.h"

// A file of one link has one folder and name, so its identity says which,
// but only within its group: once a group is done its originals are gone,
// and the system may give their numbers to new files, such as one another
// program saves anew under a name still to come. Named again after its
// group, it is read again, and found converted. One with more links is
// looked up whole, a folder's links followed. A name that leads nowhere is
// only tried. Files are converted by jobs (0 to jobs - 1), each with groups
// of its own; the caller makes the calls one at a time.
class NamesSeen {
 public:
  explicit NamesSeen(unsigned jobs = 1) : job_(jobs) {}

  // Files a job admits at most before it ends its group: a file that never
  // waits in one (CR-free, or left as it is) keeps its identity until then,
  // and memory stays flat however many such files a tree holds.
  static constexpr std::size_t most_kept = 4096;

  // Where files are known by name before they open: whether this one was
  // converted already.
  bool seen_before_open(const char* name);
  // Once the file is open and looked at (info): go on, skip it, or try it
  // again once the group that holds it (job's own, or another's) is done.
  korvan::Outcome admit(const char* name, const platform::FileInfo& info, unsigned job = 0);
  // The file job admitted last is to be tried again: not seen yet.
  void take_back(unsigned job = 0);
  // The file job admitted last is done with, and waits in no group: another
  // link of it may be read now. Named again, it is still seen.
  void landed(unsigned job = 0);
  // Job's group is done: its files may be read again, and their numbers be
  // given to other files.
  void group_done(unsigned job = 0);
  // How many files job has admitted since its group was last done: the
  // identities it keeps, which its group's end lets go.
  [[nodiscard]] std::size_t admitted(unsigned job = 0) const { return job_[job].ids.size(); }

 private:
  using Id = std::pair<std::uint64_t, std::uint64_t>;
  struct Job {
    std::vector<Id> ids;  // those it added, let go when its group is done
    Id last_id;           // what the last file admitted added, taken back if it is tried again
    std::string last_key;
    Id last_in_group;  // the last file admitted, in in_group_ for it
  };

  std::set<std::string> done_;
  std::set<Id> single_;    // files of one link, in a group not yet done
  std::set<Id> in_group_;  // every file in a group not yet done
  std::vector<Job> job_;
};
