// Several jobs, each a thread that converts groups of its own (a Batch) as
// one at a time does; the main thread gives what is said of each file in
// the order of the names.
//
// Three things keep the result that of one job. The names are taken in
// their order, and admitted (NamesSeen) in it too: each job waits at the
// admission for the names before its own, so the name of a file given
// twice that counts is the first, whatever job reads it. A file held in
// another job's group is not read until that group is done. And a job
// never waits for another while files of its own wait in a group, or
// identities it admitted are kept: it finishes its group first.
#include "jobs.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "batch.h"
#include "check.h"
#include "messages.h"
#include "names_seen.h"

using korvan::Outcome;
using korvan::Said;

namespace {

// What one job is at.
struct Job {
  unsigned id = 0;
  int index = -1;            // the name it is on
  int wait_for = -1;         // a later name whose file its own took over, until it is done
  std::vector<int> waiting;  // the names of the files in its group
  bool alone = false;        // its file is tried with no other job's in flight
};

class Shared {
 public:
  Shared(char** names, int count, unsigned jobs, std::size_t window, bool one_group)
      : names_(names), count_(count), window_(window), seen_(jobs, one_group) {}

  static constexpr int finish_first = -2;

  // The next name for a job: its index, -1 when none is left, or
  // finish_first where it would wait while it holds a group or identities
  // (group_held): for room, or for a file tried alone.
  // said: where what is said of it is kept until its turn to be given.
  int take(bool group_held, Said*& said) {
    std::unique_lock lock(m_);
    for (;;) {
      if (next_ >= count_) return -1;
      if (static_cast<std::size_t>(next_ - given_) < window_ && alone_wanted_ == 0) break;
      if (group_held) return finish_first;
      room_.wait(lock);
    }
    said = &slots_.emplace_back().said;
    return next_++;
  }

  // A file on its way to a group, or no longer (count of them).
  void in_flight() {
    const std::lock_guard lock(m_);
    ++in_flight_;
  }
  void landed(std::size_t count = 1) {
    const std::lock_guard lock(m_);
    in_flight_ -= count;
    if (in_flight_ == 0) room_.notify_all();
  }

  // A file that lacked descriptors or room, or was held in another job's
  // group, is tried once more with no file of any other job in flight or
  // waiting: as one job would try it once its group was done. Its job has
  // finished its own group, and its file is not counted in flight.
  void begin_alone() {
    {
      const std::lock_guard lock(m_);
      ++alone_wanted_;
    }
    alone_m_.lock();
    std::unique_lock lock(m_);
    room_.wait(lock, [this] { return in_flight_ == 0; });
    ++in_flight_;
  }
  void end_alone() {
    alone_m_.unlock();
    const std::lock_guard lock(m_);
    --alone_wanted_;
    room_.notify_all();
  }

  [[nodiscard]] const char* name(int i) const { return names_[i]; }

  // Names done with: what they said may be given. The first ones, done
  // and with nothing to say, are let go here; the main thread is woken only
  // for one that says something, or at the end.
  void done(const int* first, std::size_t count, std::size_t landing = 0) {
    const std::lock_guard lock(m_);
    in_flight_ -= landing;
    for (std::size_t k = 0; k < count; ++k) {
      slots_[static_cast<std::size_t>(first[k] - given_)].done = true;
    }
    while (!slots_.empty() && slots_.front().done &&
           (slots_.front().dropped ||
            (slots_.front().said.out.empty() && slots_.front().said.err.empty()))) {
      slots_.pop_front();
      ++given_;
    }
    room_.notify_all();
    if (given_ == count_ || (!slots_.empty() && slots_.front().done)) ready_.notify_one();
  }
  void done(int i, std::size_t landing = 0) { done(&i, 1, landing); }

  // Gives what each name said, in their order, as each is done; output_error
  // is set to the errno of a write to standard output that failed.
  void give_all(int& output_error) {
    std::unique_lock lock(m_);
    while (given_ < count_) {
      ready_.wait(lock,
                  [this] { return given_ == count_ || (!slots_.empty() && slots_.front().done); });
      if (given_ == count_) break;
      const Said said = slots_.front().dropped ? Said{} : std::move(slots_.front().said);
      slots_.pop_front();
      ++given_;
      room_.notify_all();
      lock.unlock();
      if (!said.out.empty() &&
          std::fwrite(said.out.data(), 1, said.out.size(), stdout) != said.out.size() &&
          output_error == 0) {
        output_error = errno;
      }
      if (!said.err.empty()) std::fwrite(said.err.data(), 1, said.err.size(), stderr);
      lock.lock();
    }
  }

  // The admission of job's name. Where a later name, come first, has its
  // file, that name's messages are dropped, and this one tries the file
  // once the later one is done with it: what is said is what one job, in
  // the names' order, would say.
  Outcome admit(Job& job, const char* name, const platform::FileInfo& info) {
    Outcome verdict = Outcome::go_on;
    int later = -1;
    {
      const std::lock_guard lock(seen_m_);
      verdict = seen_.admit(name, info, job.id, job.index);
      later = seen_.taken_from(job.id);
    }
    if (later >= 0) {
      const std::lock_guard lock(m_);
      slots_[static_cast<std::size_t>(later - given_)].dropped = true;
      job.wait_for = later;
    }
    return verdict;
  }

  // Until name i is done with.
  void wait_done(int i) {
    std::unique_lock lock(m_);
    room_.wait(lock, [this, i] {
      return i < given_ || slots_[static_cast<std::size_t>(i - given_)].done;
    });
  }

  void take_back(const Job& job) {
    const std::lock_guard lock(seen_m_);
    seen_.take_back(job.id);
  }

  // Job's file is done with, in no group.
  void seen_landed(const Job& job) {
    const std::lock_guard lock(seen_m_);
    seen_.landed(job.id);
  }

  // Job's group is done: its files may be read by any job again.
  void group_done(const Job& job) {
    const std::lock_guard lock(seen_m_);
    seen_.group_done(job.id);
  }

  // How many identities job keeps: its own, changed by its own thread only.
  [[nodiscard]] std::size_t kept(const Job& job) const { return seen_.admitted(job.id); }
  [[nodiscard]] std::size_t holding(const Job& job) const { return seen_.holding(job.id); }

 private:
  struct Slot {
    Said said;
    bool done = false;
    bool dropped = false;  // its file taken over by an earlier name: nothing of it said
  };

  char** names_;
  const int count_;
  const std::size_t window_;  // names taken at most beyond the first not yet given

  std::mutex m_;  // guards what follows, up to seen_m_
  std::condition_variable ready_;
  std::condition_variable room_;
  int next_ = 0;               // the next name to take
  int given_ = 0;              // the names before it given
  std::deque<Slot> slots_;     // those of [given_, next_)
  std::size_t in_flight_ = 0;  // files of every job in its group or on their way to it
  unsigned alone_wanted_ = 0;  // files waiting to be tried alone
  std::mutex alone_m_;         // held by the one being tried alone

  std::mutex seen_m_;
  NamesSeen seen_;
};

// Runs job(id) for each id on a thread of its own, and gives what is said
// meanwhile. An ending signal may come on any thread: its handler waits for
// every thread's SignalsHeld (src/posix/signals.cpp). False where no thread
// could be started: nothing was done.
template <typename Run>
bool run_jobs(Shared& shared, unsigned jobs, int& output_error, Run job) {
  std::vector<std::thread> threads;
  try {
    for (unsigned id = 0; id < jobs; ++id) threads.emplace_back(job, id);
  } catch (const std::system_error&) {
    // As many jobs as the system gives.
  }
  if (threads.empty()) return false;
  shared.give_all(output_error);
  for (std::thread& thread : threads) thread.join();
  return true;
}

std::size_t window_of(const JobsPlan& plan) {
  return std::max<std::size_t>(64, std::size_t{plan.jobs} * (plan.group + 1) * 2);
}

void convert_job(Shared& shared, unsigned id, const RunOptions& options, const JobsPlan& plan,
                 std::atomic<bool>& failed) {
  const korvan::Messages messages(options.program, true, options.quiet);
  Job job;
  job.id = id;
  Batch batch(
      options,
      [&shared, &job](const char* name, const platform::FileInfo& info) {
        return shared.admit(job, name, info);
      },
      // Where its own group holds nothing: other jobs' files may, until it
      // is tried alone.
      [&job] { return !job.alone; });
  const auto finish = [&] {
    Outcome outcome = Outcome::failed;
    try {
      outcome = batch.finish();
    } catch (const std::bad_alloc&) {
      // Its files not yet in place stay as they were.
      messages.no_memory();
    }
    // Its identities let go before its files count as landed: a file tried
    // alone, once none is in flight, must find none of them held.
    shared.group_done(job);
    shared.done(job.waiting.data(), job.waiting.size(), job.waiting.size());
    job.waiting.clear();
    if (outcome != Outcome::done) failed = true;
  };
  for (;;) {
    // A full group is finished before the next name is taken: the names
    // after that one wait for its admission.
    if (batch.size() >= plan.group || batch.bytes() >= plan.group_bytes ||
        shared.kept(job) >= NamesSeen::most_kept) {
      finish();
    }
    Said* said = nullptr;
    const int i = shared.take(batch.size() > 0 || shared.holding(job) > 0, said);
    if (i == Shared::finish_first) {
      finish();
      continue;
    }
    if (i < 0) break;
    job.index = i;
    const char* name = shared.name(i);
    Said* const before = korvan::say_into(said);
    Outcome added = Outcome::failed;
    shared.in_flight();
    try {
      added = batch.add(name, said);
      // Its file taken over from a later name: tried once that one is done
      // with it, this job's own group finished first.
      while (added == Outcome::retry && job.wait_for >= 0) {
        const int later = job.wait_for;
        job.wait_for = -1;
        shared.take_back(job);
        finish();
        shared.landed();
        shared.wait_done(later);
        shared.in_flight();
        added = batch.add(name, said);
      }
      // Out of descriptors or room with files waiting, or held in a group:
      // this job's own group is finished and the file tried again, as one
      // job does; then, if need be, alone. The names after it may be
      // admitted meanwhile.
      if (added == Outcome::retry) {
        shared.take_back(job);
        const bool had_own = batch.size() > 0;
        finish();
        if (had_own) added = batch.add(name, said);
      }
      if (added == Outcome::retry) {
        shared.take_back(job);
        finish();
        shared.landed();
        job.alone = true;
        // Held still, as an identity another job admitted is let go after
        // its file: tried again once more has landed.
        for (bool first = true; first || added == Outcome::retry; first = false) {
          shared.begin_alone();
          try {
            added = batch.add(name, said);
          } catch (...) {
            job.alone = false;
            shared.end_alone();
            throw;
          }
          shared.end_alone();
          if (added == Outcome::retry) {
            shared.take_back(job);
            finish();
            shared.landed();
          }
        }
        job.alone = false;
      }
    } catch (const std::bad_alloc&) {
      // Its run is undone as it unwinds: the file stays as it was.
      messages.no_memory(name);
    }
    if (added == Outcome::pending) {
      job.waiting.push_back(i);
    } else {
      shared.seen_landed(job);
      shared.done(i, 1);
    }
    if (korvan::exit_status(added) != 0) failed = true;
    korvan::say_into(before);
  }
  finish();
}

void check_job(Shared& shared, unsigned id, const RunOptions& options, std::atomic<bool>& failed,
               std::atomic<bool>& would_change) {
  const korvan::Messages messages(options.program, true, options.quiet);
  Job job;
  job.id = id;
  // Nothing is replaced: all the names are one group, a second hard link
  // another name of a file seen already; one taken over from a later name
  // is read again once that one is done.
  const CheckAdmit admit = [&shared, &job](const char* name, const platform::FileInfo& info) {
    const Outcome verdict = shared.admit(job, name, info);
    return verdict == Outcome::retry && job.wait_for < 0 ? Outcome::skipped : verdict;
  };
  for (;;) {
    Said* said = nullptr;
    const int i = shared.take(false, said);
    if (i < 0) break;
    job.index = i;
    Said* const before = korvan::say_into(said);
    Outcome outcome = Outcome::failed;
    int output_error = 0;  // kept, not written: the main thread writes
    try {
      outcome = check_file(shared.name(i), options, admit, output_error);
      while (job.wait_for >= 0) {
        const int later = job.wait_for;
        job.wait_for = -1;
        shared.wait_done(later);
        outcome = check_file(shared.name(i), options, admit, output_error);
      }
    } catch (const std::bad_alloc&) {
      messages.no_memory(shared.name(i));
    }
    shared.done(i);
    if (outcome == Outcome::failed || outcome == Outcome::refused) failed = true;
    if (outcome == Outcome::would_change) would_change = true;
    korvan::say_into(before);
  }
}

}  // namespace

int convert_in_jobs(char** names, int count, const RunOptions& options, const JobsPlan& plan) {
  Shared shared(names, count, plan.jobs, window_of(plan), false);
  std::atomic<bool> failed{false};
  int output_error = 0;
  if (!run_jobs(shared, plan.jobs, output_error,
                [&](unsigned id) { convert_job(shared, id, options, plan, failed); })) {
    return -1;
  }
  return failed ? 1 : 0;
}

int check_in_jobs(char** names, int count, const RunOptions& options, const JobsPlan& plan) {
  Shared shared(names, count, plan.jobs, window_of(plan), true);
  std::atomic<bool> failed{false};
  std::atomic<bool> would_change{false};
  int output_error = 0;
  if (!run_jobs(shared, plan.jobs, output_error,
                [&](unsigned id) { check_job(shared, id, options, failed, would_change); })) {
    return -1;
  }
  if (const int error = korvan::Messages::flush_list(); error != 0 && output_error == 0) {
    output_error = error;
  }
  if (output_error != 0) {
    const korvan::Messages messages(options.program, true, options.quiet);
    messages.output_failed(output_error);
    return 2;
  }
  return failed ? 2 : would_change ? 1 : 0;
}
