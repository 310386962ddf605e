/*
 * Plays process events to the context tracking: a task is added to or changed in the list first,
 * then the matching ContextTracking call gets a snapshot of it. Seeding and unseeding walk the
 * live tasks. Dead tasks stay in the list, marked as not alive, so references handed out earlier
 * remain usable.
 */
#include "process_world.h"

SimTask &ProcessWorld::Existing(uint32_t pid, uint32_t parentTgid,
				uint32_t session)
{
	m_Tasks.push_back(SimTask{ pid, pid, parentTgid, session });
	return m_Tasks.back();
}

SimTask &ProcessWorld::ExistingThread(SimTask &groupMember)
{
	SimTask thread = groupMember;

	thread.Pid = m_NextPid++;
	m_Tasks.push_back(thread);
	return m_Tasks.back();
}

TrackedTask ProcessWorld::Describe(const SimTask &task) const
{
	TrackedTask tracked{};

	// The address is the identity, so `task` must be the element in the list; a copy would count
	// as another task.
	tracked.Identity = &task;
	tracked.Pid = task.Pid;
	tracked.Tgid = task.Tgid;
	tracked.ParentTgid = task.ParentTgid;
	tracked.SessionId = task.Session;
	tracked.HasUserMemory = task.UserMemory;
	return tracked;
}

int ProcessWorld::LiveThreads(uint32_t tgid) const
{
	int live = 0;

	for (const SimTask &task : m_Tasks)
		live += task.Alive && task.Tgid == tgid;
	return live;
}

int ProcessWorld::Seed()
{
	int error = ContextTracking_EnableBegin();

	for (const SimTask &task : m_Tasks) {
		// An error from EnableBegin also ends the walk here, before any thread is seeded.
		if (error)
			break;
		if (task.Alive) {
			TrackedTask tracked = Describe(task);
			error = ContextTracking_SeedThread(&tracked);
		}
	}
	return error;
}

void ProcessWorld::Unseed()
{
	for (const SimTask &task : m_Tasks) {
		if (task.Alive) {
			TrackedTask tracked = Describe(task);
			ContextTracking_DisableThread(&tracked);
		}
	}
	ContextTracking_DisableEnd();
}

SimTask &ProcessWorld::Fork(SimTask &parent)
{
	uint32_t pid = m_NextPid++;

	m_Tasks.push_back(SimTask{ pid, pid, parent.Tgid, parent.Session });
	// The child is described at its final address, and push_back on a deque leaves the reference
	// to `parent` valid.
	SimTask &child = m_Tasks.back();
	TrackedTask parentTask = Describe(parent), childTask = Describe(child);
	ContextTracking_Fork(&parentTask, &childTask);
	return child;
}

SimTask &ProcessWorld::Clone(SimTask &member)
{
	SimTask thread = member;

	thread.Pid = m_NextPid++;
	m_Tasks.push_back(thread);
	SimTask &created = m_Tasks.back();
	TrackedTask parentTask = Describe(member),
		    childTask = Describe(created);
	ContextTracking_Fork(&parentTask, &childTask);
	return created;
}

SimTask &ProcessWorld::KernelWorker(SimTask &member)
{
	SimTask worker = member;

	worker.Pid = m_NextPid++;
	worker.UserMemory = false;
	m_Tasks.push_back(worker);
	return m_Tasks.back();
}

int ProcessWorld::ExecCheckOnly(SimTask &task)
{
	TrackedTask tracked = Describe(task);

	return ContextTracking_ExecCheck(&tracked);
}

void ProcessWorld::ExecProbeOnly(SimTask &task)
{
	TrackedTask tracked = Describe(task);

	ContextTracking_Exec(&tracked);
}

int ProcessWorld::Exec(SimTask &task)
{
	int refused = ExecCheckOnly(task);

	if (refused)
		return refused;
	// With `task` itself still alive, none of these exits reports the group as ended.
	for (SimTask &other : m_Tasks)
		if (other.Alive && other.Tgid == task.Tgid && &other != &task)
			Exit(other);
	ExecProbeOnly(task);
	return 0;
}

void ProcessWorld::Exit(SimTask &task)
{
	// Cleared before the count: in a group of two, the first exit still finds 1 live thread, the
	// second finds 0 and sets GroupEnded.
	task.Alive = false;
	TrackedTask tracked = Describe(task);
	tracked.GroupEnded = LiveThreads(task.Tgid) == 0;
	ContextTracking_Exit(&tracked);
}

void ProcessWorld::ExitAll()
{
	for (SimTask &task : m_Tasks)
		if (task.Alive)
			Exit(task);
}
