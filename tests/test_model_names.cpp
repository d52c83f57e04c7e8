/* Model names as a user types them: the file a name finds in the model
 * folders, the names meant by one that is no model, the multilingual
 * model beside an English-only default, and the fetching tool. */
#include <tarnovox.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

namespace {

class ModelNames : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/tarnovox-names-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        const char *saved = getenv("TARNOVOX_MODEL_DIR");
        had_ = saved != nullptr;
        saved_ = saved ? saved : "";
        setenv("TARNOVOX_MODEL_DIR", dir_.c_str(), 1);
        for (const char *f : {"ggml-tiny-q8_0.bin", "ggml-MyModel.bin"})
            touch(dir_ + "/" + f);
    }
    void TearDown() override
    {
        if (had_)
            setenv("TARNOVOX_MODEL_DIR", saved_.c_str(), 1);
        else
            unsetenv("TARNOVOX_MODEL_DIR");
        for (const char *f : {"ggml-tiny-q8_0.bin", "ggml-MyModel.bin"})
            unlink((dir_ + "/" + f).c_str());
        rmdir(dir_.c_str());
    }
    static void touch(const std::string &path)
    {
        int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    std::string dir_, saved_;
    bool had_ = false;
};

}  // namespace

/* found: the file expected (relative to the folder, or absolute); else
 * the clause the not-found text holds right after the quoted name, and
 * whether a fetch command or a suggestion may appear at all. */
TEST_F(ModelNames, FindTakesAnyCaseAndAnswersAMisspellingWithTheNamesMeant)
{
    struct row {
        const char *name;
        const char *found;
        const char *clause;
    } rows[] = {
        {"tiny-q8_0", "ggml-tiny-q8_0.bin", nullptr},
        {"TINY-Q8_0", "ggml-tiny-q8_0.bin", nullptr},
        {"Ggml-Tiny-Q8_0.BIN", "ggml-tiny-q8_0.bin", nullptr},
        {"tiny-q8_0.bin", "ggml-tiny-q8_0.bin", nullptr},
        /* a model of the user's own, in another case */
        {"mymodel", "ggml-MyModel.bin", nullptr},
        {"ggml-MYMODEL.bin", "ggml-MyModel.bin", nullptr},
        {"base.en-q8", nullptr, " (did you mean base.en-q8_0?) in "},
        {"Base.en-q8", nullptr, " (did you mean base.en-q8_0?) in "},
        {"tiny q8", nullptr, " (did you mean tiny-q8_0?) in "},
        {"tiny.en-q8", nullptr, " (did you mean tiny.en-q8_0?) in "},
        {"bsae.en-q5_1", nullptr, " (did you mean base.en-q5_1?) in "},
        {"ggml-smal.en-q8_0.bin", nullptr, " (did you mean small.en-q8_0?) in "},
        {"silero", nullptr, " (did you mean silero-v6.2.0?) in "},
        /* no model at all: no command, no guess */
        {"..", nullptr, " in "},
        {"xyzzy", nullptr, " in "},
        {"q8_0", nullptr, " in "},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        char path[4096];
        tarnovox_error e{};
        int code = tarnovox_model_find(r.name, path, sizeof path, &e);
        if (r.found) {
            ASSERT_EQ(code, TARNOVOX_OK) << e.text;
            EXPECT_EQ(std::string(path), dir_ + "/" + r.found);
            continue;
        }
        ASSERT_EQ(code, TARNOVOX_E_MODEL);
        EXPECT_EQ(path[0], '\0');
        std::string head = std::string("cannot find model '") + r.name + "'" + r.clause;
        EXPECT_EQ(std::string(e.text).compare(0, head.size(), head), 0) << e.text;
        EXPECT_EQ(std::string(e.text).find("tarnovox-models get"), std::string::npos) << e.text;
    }
    /* a path is a path: taken as it is, even when nothing is there */
    char path[4096];
    tarnovox_error e{};
    std::string missing = dir_ + "/Tiny-Q8_0";
    ASSERT_EQ(tarnovox_model_find(missing.c_str(), path, sizeof path, &e), TARNOVOX_OK);
    EXPECT_EQ(std::string(path), missing);
}

/* A known name that no folder holds is answered with its own spelling in
 * the command that fetches it, whatever case it was typed in. */
TEST_F(ModelNames, AKnownNameMissingNamesTheCommandInTheCatalogueSpelling)
{
    char path[4096];
    tarnovox_error e{};
    for (const char *name : {"ggml-Small-Q5_1.bin", "SMALL-q5_1"}) {
        SCOPED_TRACE(name);
        int code = tarnovox_model_find(name, path, sizeof path, &e);
        if (code == TARNOVOX_OK) {
            /* installed in a later folder: found there, in any case */
            EXPECT_NE(std::string(path).find("/ggml-small-q5_1.bin"), std::string::npos);
            continue;
        }
        std::string head = std::string("cannot find model '") + name +
                           "' (tarnovox-models get small-q5_1 fetches it) in ";
        EXPECT_EQ(std::string(e.text).compare(0, head.size(), head), 0) << e.text;
    }
}

TEST(ModelName, KnownNamesInTheirOwnSpellingAndTheNearestForOthers)
{
    struct row {
        const char *name;
        int code;
        const char *text;  /* the name, or the error text */
    } rows[] = {
        {"Base.EN-q8_0", TARNOVOX_OK, "base.en-q8_0"},
        {"ggml-silero-v6.2.0.bin", TARNOVOX_OK, "silero-v6.2.0"},
        {"tiny", TARNOVOX_OK, "tiny"},
        {"base.en-q8", TARNOVOX_E_MODEL, "unknown model 'base.en-q8' (did you mean base.en-q8_0?)"},
        {"smal", TARNOVOX_E_MODEL,
         "unknown model 'smal' (did you mean small, small-q5_1 or small-q8_0?)"},
        {"..", TARNOVOX_E_MODEL,
         "unknown model '..' (tarnovox-models list names the known ones)"},
        {"./tiny", TARNOVOX_E_MODEL,
         "unknown model './tiny' (tarnovox-models list names the known ones)"},
        {"", TARNOVOX_E_ARGUMENT, "model name or output buffer missing"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        char out[64] = "x";
        tarnovox_error e{};
        ASSERT_EQ(tarnovox_model_name(r.name, out, sizeof out, &e), r.code);
        EXPECT_EQ(std::string(r.code == TARNOVOX_OK ? out : e.text), r.text);
        if (r.code != TARNOVOX_OK) {
            EXPECT_EQ(out[0], '\0');
        }
    }
    char small[4];
    tarnovox_error e{};
    EXPECT_EQ(tarnovox_model_name("base.en", small, sizeof small, &e), TARNOVOX_E_ARGUMENT);
}

TEST(ModelName, AnEnglishOnlyDefaultGivesWayToTheMultilingualModelOfItsSize)
{
    struct row {
        const char *name, *language, *picked;
    } rows[] = {
        {"tiny.en-q8_0", "fr", "tiny-q8_0"},
        {"ggml-base.en-q5_1.bin", "de", "base-q5_1"},
        {"Small.EN", "ja", "small"},
        {"tiny.en-q8_0", "en", "tiny.en-q8_0"},
        {"tiny.en-q8_0", "EN", "tiny.en-q8_0"},
        {"tiny.en-q8_0", "auto", "tiny.en-q8_0"},
        {"tiny.en-q8_0", nullptr, "tiny.en-q8_0"},
        {"tiny-q8_0", "fr", "tiny-q8_0"},
        /* not a model tarnovox-models knows: its size is unknown */
        {"my.en", "fr", "my.en"},
        {"/models/ggml-tiny.en.bin", "fr", "/models/ggml-tiny.en.bin"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.name) + " " + (r.language ? r.language : "(none)"));
        char out[256];
        ASSERT_EQ(tarnovox_model_for_language(r.name, r.language, out, sizeof out), TARNOVOX_OK);
        EXPECT_STREQ(out, r.picked);
    }
    char out[4];
    EXPECT_EQ(tarnovox_model_for_language("tiny.en", "fr", out, sizeof out), TARNOVOX_E_ARGUMENT);
    EXPECT_EQ(tarnovox_model_for_language(nullptr, "fr", out, sizeof out), TARNOVOX_E_ARGUMENT);
}

/* The library's names are the ones tarnovox-models fetches: every name
 * its list shows is known in that spelling, and the tool found is the one
 * of this build tree. */
TEST(ModelName, TheNamesAreTarnovoxModelsCatalogue)
{
    char tool[4096];
    ASSERT_EQ(tarnovox_model_tool(tool, sizeof tool), TARNOVOX_OK);
    EXPECT_STREQ(tool, TEST_MODELS_TOOL);
    EXPECT_EQ(access(tool, X_OK), 0);
    std::string command = std::string("'") + tool + "' list";
    FILE *p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::set<std::string> listed;
    char line[1024];
    while (fgets(line, sizeof line, p)) {
        char name[256];
        if (sscanf(line, "%255s", name) == 1)
            listed.insert(name);
    }
    ASSERT_EQ(pclose(p), 0);
    ASSERT_FALSE(listed.empty());
    for (const std::string &name : listed) {
        char out[64];
        tarnovox_error e{};
        EXPECT_EQ(tarnovox_model_name(name.c_str(), out, sizeof out, &e), TARNOVOX_OK) << name;
        EXPECT_EQ(name, out);
    }
    /* each known name's nearest neighbour of one slip is itself */
    for (const std::string &name : listed) {
        std::string slip = name + "x";
        char out[64];
        tarnovox_error e{};
        ASSERT_EQ(tarnovox_model_name(slip.c_str(), out, sizeof out, &e), TARNOVOX_E_MODEL);
        std::string want = "(did you mean " + name;
        EXPECT_NE(std::string(e.text).find(want + "?)"), std::string::npos) << e.text;
    }
    char small[4];
    EXPECT_EQ(tarnovox_model_tool(small, sizeof small), TARNOVOX_E_ARGUMENT);
}
