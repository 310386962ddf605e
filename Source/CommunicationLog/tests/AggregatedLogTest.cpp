// The outgoing event log as the cloud link drives it: TxIDs by priority, walks that offer the
// frames in flight again before new ones, acknowledgements in any order with each block leaving
// once its frames are acknowledged, the in-flight caps, the per-log limits, and wake-ups.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "AggregatedLog.h"
#include "TraceLogCapture.h"

namespace {

using namespace std::chrono_literals;

// Bit 31 is clear, so with the start table these frames go to priority 0, as the TxID 0x100 in the
// first test shows.
constexpr uint32_t ROUTE_ORDINARY = 0x00010000;
constexpr uint32_t ROUTE_HIGH = LOG_ROUTE_HIGH_PRIORITY;

// The log is reference counted and its destructor protected, so the smart pointer has to drop its
// reference with Release instead of deleting it.
struct ReleaseObject {
    void operator()(AggregatedLog *log) const { log->Release(); }
};
using HeldLog = std::unique_ptr<AggregatedLog, ReleaseObject>;

HeldLog NewLog(uint32_t blocksPerLog = VOLATILE_LOG_LIMIT)
{
    AggregatedLog *log = nullptr;
    // EXPECT_ and not ASSERT_, which does not compile in a function that returns a value.
    EXPECT_EQ(CreateAndInitializeAggregatedLog(&log, blocksPerLog), STATUS_SUCCESS);
    return HeldLog(log);
}

void AddFrames(AggregatedLog *log, uint32_t count, uint32_t route, const std::string &text = "frame")
{
    for (uint32_t i = 0; i < count; i++) {
        // Accepts every success status, not just STATUS_SUCCESS. A failure ends this helper only;
        // the calling test goes on.
        ASSERT_TRUE(QV_SUCCESS(log->Add(text.data(), uint32_t(text.size()), route)));
    }
}

// A copy of what the walk showed, usable after the frame is released and its block freed.
// Acknowledged is the state at the moment of the offer and does not follow later acknowledgements.
struct Offered {
    uint64_t TxId;
    std::string Data;
    bool Acknowledged;
};

// One walk, as the sender makes it.
std::vector<Offered> Walk(AggregatedLog *log)
{
    std::vector<Offered> offered;
    LogFrame *frame = nullptr;
    STATUS status = log->BeginIteration(&frame);
    while (QV_SUCCESS(status)) {
        // The bytes belong to the block, so they are copied while the frame's reference is held
        // and the walk is still active.
        offered.push_back({frame->GetTxId(),
                           std::string(reinterpret_cast<char *>(frame->GetData()), frame->GetLength()),
                           frame->IsAcknowledged()});
        frame->Release();
        status = log->NextFrame(&frame);
    }
    EXPECT_EQ(status, STATUS_END_OF_FILE);
    // Needed after an empty walk and after a failed one too: it closes the walk and lets
    // acknowledged blocks go. Callers acknowledge from the returned vector, so their
    // acknowledgements fall outside any walk.
    log->EndIteration();
    return offered;
}

std::vector<uint64_t> TxIds(const std::vector<Offered> &offered)
{
    std::vector<uint64_t> ids;
    for (const Offered &frame : offered) {
        ids.push_back(frame.TxId);
    }
    return ids;
}

TEST(AggregatedLog, TxIdsCarryTheSequencePriorityAndSlot)
{
    HeldLog ordinaryFirst = NewLog();
    AddFrames(ordinaryFirst.get(), 1, ROUTE_ORDINARY);
    // Sequence 1, priority 0, slot 0: 1 << 8 | 0 << 4 | 0 = 0x100.
    EXPECT_EQ(TxIds(Walk(ordinaryFirst.get())), std::vector<uint64_t>{0x100});

    HeldLog urgentFirst = NewLog();
    AddFrames(urgentFirst.get(), 1, ROUTE_HIGH, "high");
    AddFrames(urgentFirst.get(), 1, ROUTE_ORDINARY, "low");
    std::vector<Offered> offered = Walk(urgentFirst.get());
    // The sequence is a member of the log, so this second log starts at 1 again: 1 << 8 | 3 << 4 =
    // 0x130 for the urgent frame, then 2 << 8 = 0x200 for the ordinary one. Both priorities draw
    // on the same count.
    EXPECT_EQ(TxIds(offered), (std::vector<uint64_t>{0x130, 0x200}));
    EXPECT_EQ(offered[0].Data, "high");
    EXPECT_EQ(offered[1].Data, "low");
}

TEST(AggregatedLog, AWalkOffersFramesInFlightAgainThenNewOnes)
{
    HeldLog log = NewLog();
    AddFrames(log.get(), 2, ROUTE_ORDINARY);
    EXPECT_EQ(TxIds(Walk(log.get())), (std::vector<uint64_t>{0x100, 0x200}));
    AddFrames(log.get(), 1, ROUTE_HIGH);
    // Frames in flight come first, in the order they were read; the new urgent one after them.
    EXPECT_EQ(TxIds(Walk(log.get())), (std::vector<uint64_t>{0x100, 0x200, 0x330}));
    LogFrame *frame = nullptr;
    // Walk has already called EndIteration, so no walk is active here.
    EXPECT_EQ(log->NextFrame(&frame), STATUS_INVALID_PARAMETER);
}

TEST(AggregatedLog, AFrameLeavesWhenAcknowledgedWhateverLiesBeforeIt)
{
    HeldLog log = NewLog();
    AddFrames(log.get(), 3, ROUTE_ORDINARY);
    Walk(log.get());
    uint64_t second = 0x200, first = 0x100, third = 0x300;
    // The middle frame goes first, while the one before it is still unacknowledged.
    EXPECT_EQ(log->Acknowledge(&second), STATUS_SUCCESS);
    EXPECT_EQ(TxIds(Walk(log.get())), (std::vector<uint64_t>{0x100, 0x300}));
    // The frame left with its block, so repeating an acknowledgement finds nothing and changes
    // nothing.
    EXPECT_EQ(log->Acknowledge(&second), STATUS_NOT_FOUND);
    EXPECT_EQ(log->Acknowledge(&first), STATUS_SUCCESS);
    EXPECT_EQ(TxIds(Walk(log.get())), std::vector<uint64_t>{0x300});
    EXPECT_EQ(log->Acknowledge(&third), STATUS_SUCCESS);
    EXPECT_TRUE(Walk(log.get()).empty());
    // Sequence 9 was not reached; only three frames were added.
    uint64_t never = 0x900;
    EXPECT_EQ(log->Acknowledge(&never), STATUS_NOT_FOUND);
}

// The cloud never acknowledges the first frame and acknowledges every other one at once. That
// frame must hold only its own block: the log keeps taking frames long past its limit, the stuck
// frame is still offered for sending again, and no acknowledged frame is offered again.
TEST(AggregatedLog, OneFrameNeverAcknowledgedHoldsOnlyItsOwnBlock)
{
    // Small enough to fill quickly: 160 rounds of 3 adds make 480 frames, twelve times the limit.
    // If blocks could leave only in order, 13 rounds would leave 39 blocks behind the stuck frame
    // and the second add of the next round would fail.
    constexpr uint32_t BLOCKS_PER_LOG = 40;
    constexpr uint64_t STUCK = 0x100;
    HeldLog log = NewLog(BLOCKS_PER_LOG);
    // Watching starts before the first add, so the count at the end covers the blocks of all 480
    // frames.
    ASSERT_TRUE(PoolTagCounts::Watch(LOG_BLOCK_TAG));
    std::set<uint64_t> acknowledged;
    uint32_t stuckOffered = 0;
    for (uint32_t round = 0; round < 4 * BLOCKS_PER_LOG; round++) {
        // A few events per round, as a busy bus adds them between two fills.
        for (uint32_t i = 0; i < 3; i++) {
            ASSERT_TRUE(QV_SUCCESS(log->Add("e", 1, ROUTE_ORDINARY))) << "round " << round;
        }
        for (const Offered &frame : Walk(log.get())) {
            // The sender skips what is marked acknowledged; nothing else it was told of may come.
            ASSERT_EQ(acknowledged.count(frame.TxId), frame.Acknowledged ? 1u : 0u);
            if (frame.Acknowledged) {
                continue;
            }
            if (frame.TxId == STUCK) {
                stuckOffered++;
                continue;
            }
            ASSERT_EQ(log->Acknowledge(&frame.TxId), STATUS_SUCCESS);
            acknowledged.insert(frame.TxId);
        }
    }
    // 3 * 160 = 480 frames, less the stuck one: 479.
    EXPECT_EQ(acknowledged.size(), 3u * 4u * BLOCKS_PER_LOG - 1u);
    // Once in each of the 160 rounds, since a frame in flight is offered again by every walk until
    // it is acknowledged.
    EXPECT_EQ(stuckOffered, 4u * BLOCKS_PER_LOG);
    EXPECT_EQ(PoolTagCounts::Outstanding(LOG_BLOCK_TAG), 1) << "only the stuck frame's block is kept";
    EXPECT_EQ(TxIds(Walk(log.get())), std::vector<uint64_t>{STUCK});
    PoolTagCounts::Reset();
}

TEST(AggregatedLog, AcknowledgingDuringAWalkWaitsForItsEnd)
{
    HeldLog log = NewLog();
    AddFrames(log.get(), 2, ROUTE_ORDINARY);
    LogFrame *frame = nullptr;
    ASSERT_EQ(log->BeginIteration(&frame), STATUS_SUCCESS);
    uint64_t first = frame->GetTxId();
    // During a walk this only marks the frame. Its block must stay in place, because the walk's
    // cursor and the caller's frame still refer to it; EndIteration lets it go.
    EXPECT_EQ(log->Acknowledge(&first), STATUS_SUCCESS);
    // The frame handed out stays valid until its holder releases it.
    EXPECT_TRUE(frame->IsAcknowledged());
    frame->Release();
    ASSERT_EQ(log->NextFrame(&frame), STATUS_SUCCESS);
    EXPECT_EQ(frame->GetTxId(), 0x200u);
    frame->Release();
    log->EndIteration();
    // The first frame left at EndIteration, so this new walk starts with the second.
    EXPECT_EQ(TxIds(Walk(log.get())), std::vector<uint64_t>{0x200});
}

TEST(AggregatedLog, CapsCountUnacknowledgedFramesOnly)
{
    HeldLog log = NewLog();
    AddFrames(log.get(), 450, ROUTE_ORDINARY, "ordinary");
    // From 400 frames in flight on, only urgent priorities are read.
    ASSERT_EQ(Walk(log.get()).size(), 400u);
    AddFrames(log.get(), 50, ROUTE_HIGH, "urgent");
    // The 400 ordinary frames come again, then the 50 urgent ones raise the count to 450. The
    // other 50 ordinary frames stay unread in their log.
    std::vector<Offered> offered = Walk(log.get());
    ASSERT_EQ(offered.size(), 450u);
    EXPECT_EQ(offered.back().Data, "urgent");
    EXPECT_EQ(log->GetUrgentInFlightCount(), 50u);
    // At 500 nothing new is read.
    AddFrames(log.get(), 60, ROUTE_HIGH, "urgent");
    // Of the 60 new urgent frames 50 fit below the cap of 500 and 10 stay unread, which makes 100
    // urgent frames in flight.
    EXPECT_EQ(Walk(log.get()).size(), 500u);
    EXPECT_EQ(log->GetUrgentInFlightCount(), 100u);

    // Every frame but the first acknowledged: the others leave, and the frames held back are
    // read behind the one left, urgent ones first.
    for (const Offered &frame : Walk(log.get())) {
        // Acknowledges 499 of the 500 frames in flight, among them all the urgent ones, so the
        // urgent count drops to 0.
        if (frame.TxId != 0x100) {
            EXPECT_EQ(log->Acknowledge(&frame.TxId), STATUS_SUCCESS);
        }
    }
    EXPECT_EQ(log->GetUrgentInFlightCount(), 0u);
    offered = Walk(log.get());
    // The frame left over, the 10 urgent frames held back at 500, and the 50 ordinary ones held
    // back at 400.
    ASSERT_EQ(offered.size(), 1u + 10u + 50u);
    EXPECT_EQ(offered[0].TxId, 0x100u);
    EXPECT_EQ(offered[1].Data, "urgent");
    EXPECT_EQ(offered.back().Data, "ordinary");
}

TEST(AggregatedLog, EachLogHoldsAtMost20000Blocks)
{
    auto capture = std::make_unique<TraceLogCapture>(TRACE_DEBUG);
    VolatileLog *slot = nullptr;
    ASSERT_EQ(CreateVolatileLog(&slot), STATUS_SUCCESS);
    std::vector<STATUS> results;
    // Counted from 1, so that i is the number of the append and the log holds i - 1 blocks when it
    // starts.
    for (uint32_t i = 1; i <= 20001; i++) {
        LogBlock *block = CreateLogBlock("x", 1);
        STATUS status = slot->AppendBlock(block);
        // Both sides of each limit: append 10000 finds 9999 blocks and is plain success, 10001
        // finds 10000 and reports high water, 20000 finds 19999 and still fits, 20001 finds the
        // log full.
        if (i == 10000 || i == 10001 || i == 20000 || i == 20001) {
            results.push_back(status);
        }
        // A full log does not take the block, so it is still the caller's to free.
        if (QV_FAILED(status)) {
            FreeLogBlock(block);
        }
    }
    EXPECT_EQ(results, (std::vector<STATUS>{STATUS_SUCCESS, STATUS_QV_LOG_HIGH_WATER,
                                            STATUS_QV_LOG_HIGH_WATER, STATUS_LOG_FULL}));
    EXPECT_EQ(slot->Count(), 20000u);
    // The blocks were never read or released; the log's destructor frees all 20000.
    slot->Release();

    HeldLog log = NewLog();
    AddFrames(log.get(), 20000, ROUTE_ORDINARY);
    // The aggregated log reports a full slot as STATUS_UNSUCCESSFUL, not as the STATUS_LOG_FULL of
    // AppendBlock. The ordinary frame does not spill over into the urgent log, though that one is
    // empty.
    EXPECT_EQ(log->Add("y", 1, ROUTE_ORDINARY), STATUS_UNSUCCESSFUL);
    // A high-priority frame finds room in the urgent log.
    EXPECT_EQ(log->Add("z", 1, ROUTE_HIGH), STATUS_SUCCESS);
}

TEST(AggregatedLog, AddLogRefusesABadPriorityOrATakenSlot)
{
    auto capture = std::make_unique<TraceLogCapture>(TRACE_DEBUG);
    HeldLog log = NewLog();
    VolatileLog *extra = nullptr;
    ASSERT_EQ(CreateVolatileLog(&extra), STATUS_SUCCESS);
    // Priorities run from 0 to 3, so 4 is the first one refused. A refused log stays with the
    // caller, which is why the same one can be passed again below.
    EXPECT_EQ(log->AddLog(4, false, 0, extra), STATUS_INVALID_PARAMETER);
    // The start table already has a log in slot 0 of priority 3.
    EXPECT_EQ(log->AddLog(3, true, 0, extra), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(capture->Count("Log priority too large: 4"), 1u);
    EXPECT_EQ(capture->Count("Log already present: 0"), 1u);
    // Slot 1 of priority 3 is read before slot 0.
    ASSERT_EQ(log->AddLog(3, true, 1, extra), STATUS_SUCCESS);
    AddFrames(log.get(), 1, ROUTE_HIGH);
    // The last digit shows that the frame was stored in slot 0 although slot 1 has a log by now;
    // from slot 1 it would be 0x131.
    EXPECT_EQ(TxIds(Walk(log.get())), std::vector<uint64_t>{0x130});
}

// A block of two frames, as a log may hold them: {TxID, length, bytes, 4 spare bytes} each.
LogBlock *TwoFrameBlock(uint64_t firstTxId, const std::string &first, uint64_t secondTxId,
                        const std::string &second)
{
    size_t total = sizeof(LogBlock) + 2 * (LOG_FRAME_HEADER + LOG_FRAME_SPARE) + first.size() + second.size();
    // The same pool and tag as CreateLogBlock uses, because the log frees this block with
    // FreeLogBlock.
    auto *block = static_cast<LogBlock *>(AllocatePool(NonPagedPool, total, LOG_BLOCK_TAG));
    std::memset(static_cast<void *>(block), 0, total);
    block->Format = LOG_BLOCK_FORMAT;
    block->TotalSize = uint32_t(total);
    block->FrameCount = 2;
    auto *place = reinterpret_cast<uint8_t *>(block + 1);
    for (auto [txid, text] : {std::pair{firstTxId, &first}, std::pair{secondTxId, &second}}) {
        uint32_t length = uint32_t(text->size());
        // The frames are packed without padding: with "one" as the first text, the second frame
        // starts at 32 + 12 + 3 + 4 = 51, which is not aligned for a direct 8-byte store.
        std::memcpy(place, &txid, sizeof(txid));
        std::memcpy(place + sizeof(txid), &length, sizeof(length));
        std::memcpy(place + LOG_FRAME_HEADER, text->data(), length);
        place += LOG_FRAME_HEADER + length + LOG_FRAME_SPARE;
    }
    return block;
}

TEST(AggregatedLog, ABlockOfSeveralFramesLeavesWithItsLastFrame)
{
    HeldLog log = NewLog();
    VolatileLog *slot = nullptr;
    ASSERT_EQ(CreateVolatileLog(&slot), STATUS_SUCCESS);
    // Priority 1 has no log in the start table. The TxIDs below match this place: 0x1010 is
    // sequence 0x10, priority 1, slot 0.
    ASSERT_EQ(log->AddLog(1, false, 0, slot), STATUS_SUCCESS);
    ASSERT_TRUE(PoolTagCounts::Watch(LOG_BLOCK_TAG));
    // Appended to the slot directly, since Add builds blocks of one frame only. The TxIDs written
    // into the block are the ones the walk must report.
    ASSERT_EQ(slot->AppendBlock(TwoFrameBlock(0x1010, "one", 0x2010, "two")), STATUS_SUCCESS);
    std::vector<Offered> offered = Walk(log.get());
    ASSERT_EQ(TxIds(offered), (std::vector<uint64_t>{0x1010, 0x2010}));
    EXPECT_EQ(offered[1].Data, "two");
    uint64_t first = 0x1010, second = 0x2010;
    EXPECT_EQ(log->Acknowledge(&first), STATUS_SUCCESS);
    // One frame of the block is still unacknowledged, so the whole block stays, the acknowledged
    // bytes included.
    EXPECT_EQ(PoolTagCounts::Outstanding(LOG_BLOCK_TAG), 1);
    EXPECT_EQ(log->Acknowledge(&second), STATUS_SUCCESS);
    // No walk is active, so the last acknowledgement frees the block at once instead of leaving it
    // to EndIteration.
    EXPECT_EQ(PoolTagCounts::Outstanding(LOG_BLOCK_TAG), 0);
    EXPECT_EQ(slot->Count(), 0u);
    PoolTagCounts::Reset();
}

// Reading a two-frame block takes, in order: the block record (with the first frame's holder),
// the first frame, the second holder, the second frame.
TEST(AggregatedLog, AFailedAllocationWhileReadingABlock)
{
    struct Case {
        uint64_t FailingAllocation;
        const char *Message;
        STATUS FirstRead;
        size_t FramesOffered;
    };
    // The first two failures leave no frame to hand out, so the walk's start reports them. The
    // last two strike after the first frame is complete: that frame is still offered, and the walk
    // ends without the second.
    const Case cases[] = {
        {1, "Failed to allocate block", STATUS_INSUFFICIENT_RESOURCES, 0},
        {2, "Failed to allocate frame", STATUS_INSUFFICIENT_RESOURCES, 0},
        {3, "Failed to allocate frame holder", STATUS_SUCCESS, 1},
        {4, "Failed to allocate frame", STATUS_SUCCESS, 1},
    };
    for (const Case &row : cases) {
        SCOPED_TRACE(row.FailingAllocation);
        auto capture = std::make_unique<TraceLogCapture>(TRACE_DEBUG);
        HeldLog log = NewLog();
        VolatileLog *slot = nullptr;
        ASSERT_EQ(CreateVolatileLog(&slot), STATUS_SUCCESS);
        ASSERT_EQ(log->AddLog(1, false, 0, slot), STATUS_SUCCESS);
        ASSERT_EQ(slot->AppendBlock(TwoFrameBlock(0x1010, "one", 0x2010, "two")), STATUS_SUCCESS);
        // Set after the setup, whose own allocations would otherwise be counted, and taken back
        // right after BeginIteration. All four allocations fall within that one call, because a
        // block's frames are all prepared when it is read.
        PoolFaults::FailNth(row.FailingAllocation);
        LogFrame *frame = nullptr;
        STATUS status = log->BeginIteration(&frame);
        PoolFaults::Reset();
        EXPECT_EQ(status, row.FirstRead);
        EXPECT_EQ(capture->Count(row.Message), 1u);
        size_t offered = 0;
        while (QV_SUCCESS(status)) {
            offered++;
            frame->Release();
            status = log->NextFrame(&frame);
        }
        log->EndIteration();
        EXPECT_EQ(offered, row.FramesOffered);
    }
}

// The sender's loop against one adder: every frame is read after a wake-up, none waits for the
// long time-out.
TEST(AggregatedLog, ASenderWaitingForFramesMissesNone)
{
    constexpr uint32_t FRAMES = 5000;
    HeldLog log = NewLog();
    WaiterRegistry stop;
    ASSERT_EQ(InitializeWaiterRegistry(WAITER_MODE_WAKE, 2, &stop), STATUS_SUCCESS);
    std::thread adder([&] {
        for (uint32_t i = 0; i < FRAMES; i++) {
            // Every fifth frame is urgent, so both logs have to wake the same waiter. With 4000
            // ordinary and 1000 urgent frames neither log can reach its limit of 20000.
            log->Add("f", 1, i % 5 == 0 ? ROUTE_HIGH : ROUTE_ORDINARY);
            if (i % 16 == 0) {
                // Gives the sender a chance to empty the logs and go to sleep, so that later adds
                // meet a waiting reader.
                std::this_thread::yield();
            }
        }
    });
    const Timestamp longWait = -100000000; // 10 s
    uint32_t delivered = 0;
    bool timedOut = false;
    while (delivered < FRAMES && !timedOut) {
        std::vector<Offered> offered = Walk(log.get());
        for (const Offered &frame : offered) {
            // Acknowledged before the next walk, so no frame is offered twice and the sum of the
            // walk sizes counts each frame once.
            log->Acknowledge(&frame.TxId);
        }
        delivered += uint32_t(offered.size());
        if (offered.empty()) {
            // Nothing signals the extra registry here, so a wait ends by a frame or by the
            // time-out. A lost wake-up shows as STATUS_TIMEOUT and ends the loop instead of
            // hanging the test.
            timedOut = log->WaitForFrames(&stop, &longWait) == STATUS_TIMEOUT;
        }
    }
    // Joined after a time-out as well: the thread uses the log and the local variables by
    // reference.
    adder.join();
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(delivered, FRAMES);
    DestroyWaiterRegistry(&stop);
}

TEST(AggregatedLog, WaitsEndByAFrameTheExtraRegistryOrTheTimeOut)
{
    HeldLog log = NewLog();
    WaiterRegistry stop;
    ASSERT_EQ(InitializeWaiterRegistry(WAITER_MODE_WAKE, 2, &stop), STATUS_SUCCESS);
    const Timestamp shortWait = -500000; // 50 ms
    EXPECT_EQ(log->WaitForFrames(&stop, &shortWait), STATUS_TIMEOUT);

    const Timestamp longWait = -100000000; // 10 s
    std::thread adder([&] {
        std::this_thread::sleep_for(20ms);
        log->Add("o", 1, ROUTE_ORDINARY);
    });
    EXPECT_EQ(log->WaitForFrames(&stop, &longWait), STATUS_SUCCESS);
    adder.join();
    // An ordinary frame does not wake the urgent wait; an urgent one does.
    log->Add("o", 1, ROUTE_ORDINARY);
    // The ordinary frame is unread and its signal went to the all-logs waiter only, so this wait
    // runs its full 50 ms.
    EXPECT_EQ(log->WaitForUrgentFrames(&stop, &shortWait), STATUS_TIMEOUT);
    std::thread urgent([&] {
        std::this_thread::sleep_for(20ms);
        log->Add("u", 1, ROUTE_HIGH);
    });
    EXPECT_EQ(log->WaitForUrgentFrames(&stop, &longWait), STATUS_SUCCESS);
    urgent.join();

    std::thread stopper([&] {
        std::this_thread::sleep_for(20ms);
        SignalWaiters(&stop);
    });
    // The urgent frame above was never read, yet this wait does not return for it: the wait before
    // used up its wake-up. Waits answer to signals, not to unread frames.
    EXPECT_EQ(log->WaitForUrgentFrames(&stop, &longWait), STATUS_CANCELLED);
    stopper.join();
    DestroyWaiterRegistry(&stop);
}

// A reader held back by a cap sleeps until something changes: the acknowledgement that brings
// the count below the cap must wake it, or the frames behind wait out the whole time-out.
TEST(AggregatedLog, AnAcknowledgementBelowACapWakesAWaitingReader)
{
    struct Row {
        const char *Name;
        uint32_t Route;
        uint32_t Cap;
    };
    for (const Row &row :
         {Row{"urgent frames at the in-flight cap", ROUTE_HIGH, LOG_IN_FLIGHT_CAP},
          Row{"ordinary frames at the urgent-only mark", ROUTE_ORDINARY, LOG_URGENT_ONLY_FROM}}) {
        SCOPED_TRACE(row.Name);
        HeldLog log = NewLog();
        WaiterRegistry stop;
        ASSERT_EQ(InitializeWaiterRegistry(WAITER_MODE_WAKE, 2, &stop), STATUS_SUCCESS);
        // One frame more than may be in flight, 501 urgent or 401 ordinary, so exactly one is held
        // back.
        AddFrames(log.get(), row.Cap + 1, row.Route);
        std::vector<Offered> first = Walk(log.get());
        ASSERT_EQ(first.size(), row.Cap);
        // Take the wake-ups of the adds; then the reader has nothing to wake it.
        const Timestamp shortWait = -200000; // 20 ms
        // Repeats until a wait times out, which shows that no wake-up is left over. Without this,
        // the wait below could succeed on an old signal and prove nothing.
        while (log->WaitForFrames(&stop, &shortWait) == STATUS_SUCCESS) {
        }
        std::thread acker([&] {
            std::this_thread::sleep_for(20ms);
            // Brings the count from 500 to 499, or from 400 to 399, just below the cap in
            // question.
            log->Acknowledge(&first.front().TxId);
        });
        const Timestamp longWait = -100000000; // 10 s
        // No frame is added any more, so success can come only from the acknowledgement.
        EXPECT_EQ(log->WaitForFrames(&stop, &longWait), STATUS_SUCCESS);
        acker.join();
        std::vector<Offered> second = Walk(log.get());
        // 499 frames still in flight plus the one held back make 500 again; in the ordinary case
        // 399 + 1 = 400.
        EXPECT_EQ(second.size(), row.Cap) << "the held-back frame is offered after the others";
        DestroyWaiterRegistry(&stop);
    }
}

TEST(AggregatedLog, AddersAWalkerAndAnAckerTogether)
{
    constexpr uint32_t ADDERS = 4;
    constexpr uint32_t EACH = 3000;
    HeldLog log = NewLog();
    std::atomic<uint32_t> added{0};
    std::vector<std::thread> adders;
    for (uint32_t i = 0; i < ADDERS; i++) {
        adders.emplace_back([&, i] {
            for (uint32_t n = 0; n < EACH; n++) {
                // Each text is unique, such as "2:17" for frame 17 of adder 2, so the set of
                // delivered texts counts distinct frames.
                std::string text = std::to_string(i) + ":" + std::to_string(n);
                while (QV_FAILED(log->Add(text.data(), uint32_t(text.size()), n % 7 == 0 ? ROUTE_HIGH : 0))) {
                    std::this_thread::yield();
                }
                added++;
            }
        });
    }
    std::mutex pendingMutex;
    std::vector<uint64_t> pending;
    std::set<uint64_t> acknowledged;
    std::set<std::string> delivered;
    std::atomic<bool> walking{true};
    std::thread acker([&] {
        while (walking || !pending.empty()) {
            std::vector<uint64_t> batch;
            {
                std::lock_guard<std::mutex> lock(pendingMutex);
                // Swapping keeps the mutex for a moment only; the acknowledgements run without it
                // and so overlap with the walk.
                batch.swap(pending);
            }
            for (uint64_t txid : batch) {
                if (QV_SUCCESS(log->Acknowledge(&txid))) {
                    acknowledged.insert(txid);
                }
            }
            std::this_thread::yield();
        }
    });
    // Ends after 12000 distinct texts. At most 500 frames may be in flight, so the loop gets there
    // only if the acker keeps making room.
    while (delivered.size() < ADDERS * EACH) {
        for (const Offered &frame : Walk(log.get())) {
            // A frame comes back on every walk until its acknowledgement takes effect. The insert
            // succeeds only the first time, so each TxID is queued once and a second
            // acknowledgement is not attempted.
            if (!frame.Acknowledged && delivered.insert(frame.Data).second) {
                std::lock_guard<std::mutex> lock(pendingMutex);
                pending.push_back(frame.TxId);
            }
        }
    }
    // Cleared after the last TxID was queued, so the acker still empties the list before it ends.
    walking = false;
    for (std::thread &adder : adders) {
        adder.join();
    }
    acker.join();
    // The acker is joined, so its set can be read without a lock. Had two frames shared a TxID,
    // the set would hold fewer than 12000.
    EXPECT_EQ(acknowledged.size(), size_t(ADDERS * EACH)) << "every TxID is unique and acknowledged once";
    EXPECT_TRUE(Walk(log.get()).empty());
}

} // namespace
