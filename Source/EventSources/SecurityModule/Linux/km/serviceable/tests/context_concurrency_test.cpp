/*
 * Forks, execs, failed execs and exits of many processes at once, on several threads, all
 * in one lineage to begin with, while lineages are killed and the statistics read: every
 * lineage ends exactly once, and when every process has gone nothing remains.
 */
#include <algorithm>
#include <atomic>
#include <random>
#include <set>
#include <thread>

#include "context_fixture.h"

namespace
{
class ContextConcurrencyTest : public ContextTest {};

TEST_F(ContextConcurrencyTest, EveryLineageEndsOnceAndNothingRemains)
{
	constexpr int kWorkers = 4, kRounds = 300;
	SimTask &root = World.Existing(10, 1, 10);
	std::vector<SimTask *> workers;
	for (int w = 0; w < kWorkers; w++)
		workers.push_back(&World.ExistingThread(root));
	ASSERT_EQ(World.Seed(), 0);
	const uint32_t rootLineage = ExecIdOf(root);
	std::atomic<int> checks{ 0 };
	std::atomic<bool> stop{ false };

	std::thread killer([&] {
		while (!stop.load()) {
			EXPECT_EQ(Signal(rootLineage), 8);
			EXPECT_GE(TgidContexts(), 1);
		}
	});
	std::vector<std::thread> threads;
	for (int w = 0; w < kWorkers; w++)
		threads.emplace_back([&, w] {
			ProcessWorld local(1000 + 100000 * (uint32_t)w);
			std::mt19937 random(w);

			for (int round = 0; round < kRounds; round++) {
				SimTask &child = local.Fork(*workers[w]);
				SimTask &thread = local.Clone(child);
				SimTask &grandchild = local.Fork(child);
				std::vector<SimTask *> tasks = { &child,
								 &thread,
								 &grandchild };

				switch (random() % 4) {
				case 0:
					local.Exec(child);
					break;
				case 1:
					local.Exec(grandchild);
					break;
				case 2:
					local.ExecCheckOnly(thread);
					break;
				default:
					local.Exec(grandchild);
					local.Exec(grandchild);
					checks++;
					break;
				}
				checks++;
				std::shuffle(tasks.begin(), tasks.end(),
					     random);
				for (SimTask *task : tasks)
					if (task->Alive)
						local.Exit(*task);
			}
		});
	for (std::thread &thread : threads)
		thread.join();
	stop = true;
	killer.join();
	World.ExitAll();

	EXPECT_EQ(TgidContexts(), 0);
	EXPECT_EQ(ExecContexts(), 0);
	/* The root's lineage and one per exec check, each ended once. */
	auto exits = Kernel.Exits();
	std::set<uint32_t> ended;
	for (const auto &exit : exits)
		EXPECT_TRUE(ended.insert(exit.first).second) << exit.first;
	EXPECT_EQ(exits.size(), 1u + (size_t)checks.load());
	EXPECT_EQ(Kernel.OtherMessages(), 0);
}
} // namespace
