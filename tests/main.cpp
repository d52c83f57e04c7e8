/* Test entry point. The stream tests run with two compute threads and
 * English decoding unless the environment says otherwise: the bundled
 * model is multilingual, and detecting the language on every decode would
 * only slow the suite down. */
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char **argv)
{
    setenv("TARNOVOX_THREADS", "2", 0);
    setenv("TARNOVOX_LANGUAGE", "en", 0);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
