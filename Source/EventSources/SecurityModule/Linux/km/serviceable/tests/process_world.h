/*
 * A small model of the kernel's processes for the context tracking's tests: thread groups and
 * their threads, sessions and real parents, and the probes the kernel would run as they
 * fork, exec and exit (in the kernel's order: the exec check before the other threads of an
 * exec'ing group die, the exec probe after). Tasks live in a deque, so their addresses,
 * which the tracking sees as their identities, stay put.
 */
#pragma once

#include <cstdint>
#include <deque>

#include "context_tracking.h"

struct SimTask {
	uint32_t Pid;
	uint32_t Tgid;
	uint32_t ParentTgid;
	uint32_t Session;
	bool UserMemory = true;
	bool Alive = true;
};

class ProcessWorld {
    public:
	/* Pids are handed out from `firstPid` on. */
	explicit ProcessWorld(uint32_t firstPid = 100) : m_NextPid(firstPid)
	{
	}

	/* A process or thread that exists before the module is bound (no probe). */
	SimTask &Existing(uint32_t pid, uint32_t parentTgid, uint32_t session);
	SimTask &ExistingThread(SimTask &groupMember);

	/* The enable walk over every live thread: the first error, or 0. */
	int Seed();
	/* The disable walk over every live thread. */
	void Unseed();

	/* fork() by `parent`: a new process in the same session, after the fork probe. */
	SimTask &Fork(SimTask &parent);
	/* A new thread of `member`'s group, after the fork probe. */
	SimTask &Clone(SimTask &member);
	/*
	 * A thread of `member`'s group that the kernel starts without the fork probe, as it
	 * starts io_uring and vhost workers; it ends through the exit probe like any other.
	 */
	SimTask &KernelWorker(SimTask &member);
	/*
	 * execve() by `task`: the check, and unless it refuses the exec (its error is returned),
	 * the other threads' deaths and the probe.
	 */
	int Exec(SimTask &task);
	/* execve() that fails after the check (no binary format took the file): its result. */
	int ExecCheckOnly(SimTask &task);
	/* The exec probe alone, as when no exec check ran before it. */
	void ExecProbeOnly(SimTask &task);
	void Exit(SimTask &task);
	/* Every live task of the world exits. */
	void ExitAll();

	TrackedTask Describe(const SimTask &task) const;
	int LiveThreads(uint32_t tgid) const;

    private:
	std::deque<SimTask> m_Tasks;
	uint32_t m_NextPid;
};
