/*
 * Checks that OnceSound runs its set-up at most once, even when that fails, and that
 * set_utility_qos changes the priority of the calling thread alone.
 */
#include "fennu/platform/system_services.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>

namespace fennu::platform {
namespace {

TEST(OnceSoundTest, AFailedSetUpIsNotTriedAgain) {
    int opens = 0;
    OnceSound sound([&]() -> std::unique_ptr<SoundPlayer> {
        ++opens;
        return nullptr;
    });
    sound.play();
    sound.play();
    EXPECT_EQ(opens, 1);

    struct Counting final : SoundPlayer {
        int* plays;
        explicit Counting(int* p) : plays(p) {}
        void play() override { ++*plays; }
    };
    int plays = 0;
    OnceSound working([&] { return std::make_unique<Counting>(&plays); });
    working.play();
    working.play();
    EXPECT_EQ(plays, 2);
}

TEST(UtilityQosTest, LowersOnlyTheCallingThread) {
    const int main_before = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    // Outside the nice range of -20 to 19, so it cannot pass for a real reading.
    int worker_after = -100;
    std::thread([&] {
        set_utility_qos();
        worker_after = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    }).join();
    // A higher nice value means lower priority: from 0 the worker goes to 10, but from 15 it stays
    // at 15.
    EXPECT_EQ(worker_after, std::max(main_before, 10));
    EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), main_before);
}

}  // namespace
}  // namespace fennu::platform
