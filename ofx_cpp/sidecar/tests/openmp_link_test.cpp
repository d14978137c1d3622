// An installed ncnn may bring OpenMP, which the programs then link statically: the linked runtime
// must still run a parallel region on threads of its own.
#include <gtest/gtest.h>

#include <omp.h>

#include <set>
#include <thread>

TEST(OpenMpLink, AParallelRegionRunsOnThreadsOfItsOwn)
{
    std::set<int> numbers;
    std::set<std::thread::id> threads;
    int team = 0;
#pragma omp parallel num_threads(3)
    {
#pragma omp critical
        {
            numbers.insert(omp_get_thread_num());
            threads.insert(std::this_thread::get_id());
            team = omp_get_num_threads();
        }
    }
    EXPECT_EQ(team, 3);
    EXPECT_EQ(numbers, (std::set<int>{0, 1, 2}));
    EXPECT_EQ(threads.size(), 3u);
}
