// Which files korvan-in-place has met already, so that two names of one file
// are converted once, and two links of one file never at the same time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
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
// only tried.
//
// Files are converted by jobs (0 to jobs - 1), each with groups of its own,
// and each name has its place among the names (order); the caller makes
// the calls one at a time. Names may come out of their order: where a
// later name has a file already, an earlier one takes it over, as if it
// had come first (taken_from).
class NamesSeen {
 public:
  // one_group: nothing is replaced (--check), so all the names are one
  // group, whose files stay held to the end: a second link of a file held
  // is a name of it seen already, and an earlier one takes it over too.
  explicit NamesSeen(unsigned jobs = 1, bool one_group = false)
      : one_group_(one_group), job_(jobs) {}

  // Files a job admits at most before it ends its group: a file that never
  // waits in one (CR-free, or left as it is) keeps its identity until then,
  // and memory stays flat however many such files a tree holds.
  static constexpr std::size_t most_kept = 4096;

  // Where files are known by name before they open: whether this one was
  // converted already.
  bool seen_before_open(const char* name);
  // Once the file is open and looked at (info): go on, skip it, or try it
  // again once the group that holds it (job's own, or another's) is done,
  // or, where taken_from(job) is not -1, once that later name is done with.
  korvan::Outcome admit(const char* name, const platform::FileInfo& info, unsigned job = 0,
                        int order = -1);
  // The later name whose file job's last name took over, or -1.
  [[nodiscard]] int taken_from(unsigned job = 0) const { return job_[job].taken_from; }
  // The file job admitted last is to be tried again: not seen yet.
  void take_back(unsigned job = 0);
  // The file job admitted last is done with, and waits in no group: another
  // link of it may be read now. Named again, it is still seen, after the
  // group's end too.
  void landed(unsigned job = 0);
  // Job's group is done: its files may be read again, and their numbers be
  // given to other files.
  void group_done(unsigned job = 0);
  // How many identities job keeps: those of its group's files, and of the
  // files it left as they were (never replaced, so their numbers stay
  // theirs), which it keeps across its groups up to most_kept in all.
  [[nodiscard]] std::size_t admitted(unsigned job = 0) const {
    return job_[job].ids.size() + job_[job].landed.size();
  }
  // Those of its group's files alone: what another job may wait for.
  [[nodiscard]] std::size_t holding(unsigned job = 0) const { return job_[job].ids.size(); }

 private:
  using Id = std::pair<std::uint64_t, std::uint64_t>;
  struct Job {
    std::vector<std::pair<Id, int>> ids;     // its group's, by order: let go when the group is done
    std::vector<std::pair<Id, int>> landed;  // the files it left as they were
    Id last_id;  // what the last file admitted added, taken back if it is tried again
    std::string last_key;
    int last_order = -1;
    Id last_in_group;  // the last file admitted, in in_group_ for it
    int taken_from = -1;
  };

  bool one_group_;
  std::map<std::string, int> done_;  // files of more links, by name, and the name's order
  std::map<Id, int> single_;         // files of one link, in a group not yet done
  std::map<Id, int> in_group_;       // every file in a group not yet done
  std::vector<Job> job_;
};
