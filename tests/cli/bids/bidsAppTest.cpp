// blocknlm bids BIDS_DIR OUTPUT_DIR participant on a tiny dataset: the
// derivative's tree, its description and sidecars, each image's own mask,
// the participants and sessions chosen, what is refused before anything is
// written, and a rerun that keeps what is complete.
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <map>
#include <optional>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/bids/bidsFixture.h"

namespace blocknlm::clitest {
namespace {

class BidsApp : public BidsDataset {};

const std::string maskUri = "bids:masks:sub-01/anat/sub-01_desc-brain_mask.nii.gz";


// The derivative's images and sidecars, folders and the description left out.
std::vector<std::string> imagesAndSidecars(const std::string& root) {
    std::vector<std::string> files;
    for (const std::string& file : filesOf(treeOf(root)))
        if (file != "dataset_description.json" && file != "README.md") files.push_back(file);
    return files;
}

const std::vector<std::string> everyOutput{
    "sub-01/anat/sub-01_desc-denoised_T1w.json",
    "sub-01/anat/sub-01_desc-denoised_T1w.nii.gz",
    "sub-01/anat/sub-01_run-2_desc-denoised_T1w.json",
    "sub-01/anat/sub-01_run-2_desc-denoised_T1w.nii",
    "sub-02/ses-1/anat/sub-02_ses-1_desc-denoised_T1w.json",
    "sub-02/ses-1/anat/sub-02_ses-1_desc-denoised_T1w.nii.gz",
    "sub-02/ses-1/anat/sub-02_ses-1_desc-denoised_T2w.json",
    "sub-02/ses-1/anat/sub-02_ses-1_desc-denoised_T2w.nii.gz",
};

TEST_F(BidsApp, TheDerivativeMirrorsTheDatasetWhichStaysAsItWas) {
    const auto datasetBefore = treeOf(path("ds")), masksBefore = treeOf(path("masks"));
    const RunResult result = bids("deriv/blocknlm", {"--mask-dir", path("masks"), "--unmasked-if-missing", "-j", "4"});
    ASSERT_EQ(result.status, 0) << result.errors;
    EXPECT_EQ(treeOf(path("ds")), datasetBefore) << "BIDS_DIR was written";
    EXPECT_EQ(treeOf(path("masks")), masksBefore) << "--mask-dir was written";
    // Every anatomical image and its sidecar, OUTPUT_DIR's parent made too;
    // not the defacemask, not the dwi, no private folder left behind.
    const std::string out = path("deriv/blocknlm");
    std::vector<std::string> expected = everyOutput;
    expected.insert(expected.begin(), "dataset_description.json");
    expected.insert(expected.begin(), "README.md");
    EXPECT_EQ(filesOf(treeOf(out)), expected);
    for (const auto& [name, bytes] : treeOf(out)) EXPECT_EQ(name.find("/."), std::string::npos) << name;
    for (const std::string label :
         {"sub-02/ses-1/anat/sub-02_ses-1_T1w.nii.gz", "sub-02/ses-1/anat/sub-02_ses-1_T2w.nii.gz"})
        EXPECT_NE(result.errors.find("[" + label + "] blocknlm: no mask (no folder '" + path("masks") +
                                     "/sub-02/ses-1/anat' in --mask-dir); denoised unmasked"),
                  std::string::npos)
            << result.errors;

    const std::optional<JsonValue> description = readJson(out + "/dataset_description.json");
    ASSERT_TRUE(description) << readText(out + "/dataset_description.json");
    EXPECT_EQ(*description->findText("DatasetType"), "derivative");
    EXPECT_EQ(*description->findText("BIDSVersion"), "1.9.0");
    EXPECT_NE(description->findText("Name"), nullptr);
    const JsonValue* generatedBy = description->find("GeneratedBy");
    ASSERT_TRUE(generatedBy && generatedBy->items.size() == 1);
    EXPECT_EQ(*generatedBy->items[0].findText("Name"), "blocknlm");
    EXPECT_EQ(*generatedBy->items[0].findText("Version"), BLOCKNLM_TEST_VERSION);
    EXPECT_NE(generatedBy->items[0].findText("Description"), nullptr);
    EXPECT_EQ(textsOf(generatedBy->items[0].find("CommandLine")),
              (std::vector<std::string>{BLOCKNLM_BINARY, "bids", path("ds"), out, "participant", "--mask-dir",
                                        path("masks"), "--unmasked-if-missing", "-j", "4"}));
    const JsonValue* links = description->find("DatasetLinks");
    ASSERT_NE(links, nullptr);
    // Relative to the derivative, so that a copy or a move of both keeps them.
    const std::string up = out.substr(folder.size() + 1).find('/') == std::string::npos ? "../" : "../../";
    EXPECT_EQ(*links->findText("raw"), up + "ds");
    EXPECT_EQ(*links->findText("masks"), up + "masks");
    EXPECT_EQ(*description->find("SourceDatasets")->items[0].findText("URL"), up + "ds");
}

// Each sidecar names its sources by BIDS URIs, which DatasetLinks leads to
// the very files read; each image's samples are those of a run of that file
// alone, with its own mask or none.
TEST_F(BidsApp, EachImageIsAsAloneWithItsOwnMaskAndItsSidecarNamesItsSources) {
    const RunResult result = bids("out", {"--mask-dir", path("masks"), "--unmasked-if-missing", "-j", "4", "-q"});
    ASSERT_EQ(result.status, 0) << result.errors;
    const std::string out = path("out");
    const std::map<std::string, std::string> roots{{"bids:raw:", path("ds") + "/"}, {"bids:masks:", path("masks") + "/"}};
    const auto fileOfUri = [&](const std::string& uri) {
        for (const auto& [prefix, root] : roots)
            if (uri.rfind(prefix, 0) == 0) return root + uri.substr(prefix.size());
        return "no dataset for " + uri;
    };
    const struct {
        const char* output;
        const char* extension;
        std::vector<std::string> sources;
    } images[] = {
        {"sub-01/anat/sub-01_desc-denoised_T1w", ".nii.gz", {"bids:raw:sub-01/anat/sub-01_T1w.nii.gz", maskUri}},
        {"sub-01/anat/sub-01_run-2_desc-denoised_T1w", ".nii", {"bids:raw:sub-01/anat/sub-01_run-2_T1w.nii", maskUri}},
        {"sub-02/ses-1/anat/sub-02_ses-1_desc-denoised_T1w", ".nii.gz",
         {"bids:raw:sub-02/ses-1/anat/sub-02_ses-1_T1w.nii.gz"}},
        {"sub-02/ses-1/anat/sub-02_ses-1_desc-denoised_T2w", ".nii.gz",
         {"bids:raw:sub-02/ses-1/anat/sub-02_ses-1_T2w.nii.gz"}},
    };
    for (const auto& image : images) {
        const std::string output = out + "/" + image.output;
        const std::optional<JsonValue> sidecar = readJson(output + ".json");
        ASSERT_TRUE(sidecar) << image.output;
        EXPECT_EQ(textsOf(sidecar->find("Sources")), image.sources) << image.output;
        const JsonValue* mask = sidecar->find("Mask");
        ASSERT_NE(mask, nullptr);
        EXPECT_EQ(mask->kind == JsonValue::Kind::string ? mask->text : "null",
                  image.sources.size() > 1 ? image.sources[1] : "null") << image.output;
        const JsonValue* sigmas = sidecar->find("NoiseSigma");
        ASSERT_TRUE(sigmas && sigmas->items.size() == 1 && sigmas->items[0].number > 0.0) << image.output;
        const JsonValue* files = sidecar->find("SourceFiles");
        ASSERT_TRUE(files && files->items.size() == image.sources.size()) << image.output;
        for (std::size_t i = 0; i < image.sources.size(); ++i) {
            struct stat status;
            ASSERT_EQ(stat(fileOfUri(image.sources[i]).c_str(), &status), 0) << image.sources[i];
            EXPECT_EQ(*files->items[i].findText("Name"), image.sources[i]);
            EXPECT_EQ(files->items[i].find("Bytes")->number, static_cast<double>(status.st_size)) << image.sources[i];
        }

        std::vector<std::string> alone{"denoise", fileOfUri(image.sources[0]), path(std::string("alone") + image.extension),
                                       "-j", "1", "-q"};
        if (image.sources.size() > 1) {
            alone.push_back("--mask");
            alone.push_back(fileOfUri(image.sources[1]));
        }
        ASSERT_EQ(run(alone).status, 0) << image.output;
        EXPECT_EQ(storedSamples(output + image.extension), storedSamples(path(std::string("alone") + image.extension)))
            << image.output;
        unlink(path(std::string("alone") + image.extension).c_str());
        if (image.sources.size() > 1) {
            // The mask made a difference: the run without it differs.
            ASSERT_EQ(run({"denoise", fileOfUri(image.sources[0]), path("unmasked.nii.gz"), "-q"}).status, 0);
            EXPECT_NE(storedSamples(output + image.extension), storedSamples(path("unmasked.nii.gz"))) << image.output;
            unlink(path("unmasked.nii.gz").c_str());
        }
    }
}

TEST_F(BidsApp, AnImageWithoutItsOwnMaskFailsAloneAndNeverTakesAnothers) {
    // sub-02's folder of the masks holds only sub-01's mask.
    for (const char* folder : {"masks/sub-02", "masks/sub-02/ses-1", "masks/sub-02/ses-1/anat"})
        ASSERT_EQ(mkdir(path(folder).c_str(), 0755), 0);
    const std::string mask = readText(path("masks/sub-01/anat/sub-01_desc-brain_mask.nii.gz"));
    writeText(path("masks/sub-02/ses-1/anat/sub-01_desc-brain_mask.nii.gz"), mask);
    const std::string sub02 = "sub-02/ses-1/anat/sub-02_ses-1_";
    const std::string notIts = "failed: no mask: none of the masks in '" + path("masks") +
                               "/sub-02/ses-1/anat' is its (sub-01_desc-brain_mask.nii.gz: sub-01 where the input has "
                               "sub-02); give it one in --mask-dir, or give --unmasked-if-missing to denoise it unmasked";
    const RunResult result = bids("out", {"--mask-dir", path("masks")});
    EXPECT_EQ(result.status, 6) << result.errors;
    EXPECT_NE(result.errors.find("some files failed: 2 of 4"), std::string::npos) << result.errors;
    for (const char* suffix : {"T1w", "T2w"}) {
        EXPECT_EQ(rowStatus(result.output, sub02 + suffix + ".nii.gz"), notIts) << result.output;
        EXPECT_NE(result.errors.find("[" + sub02 + suffix + ".nii.gz] blocknlm: no mask: none of the masks"),
                  std::string::npos) << result.errors;
    }
    const std::vector<std::string> sub01(everyOutput.begin(), everyOutput.begin() + 4);
    EXPECT_EQ(imagesAndSidecars(path("out")), sub01);

    // Unmasked when asked: sub-01's are kept, complete.
    const RunResult unmasked = bids("out", {"--mask-dir", path("masks"), "--unmasked-if-missing"});
    EXPECT_EQ(unmasked.status, 0) << unmasked.errors;
    EXPECT_EQ(imagesAndSidecars(path("out")), everyOutput);
    EXPECT_EQ(rowStatus(unmasked.output, "sub-01/anat/sub-01_T1w.nii.gz").rfind("kept: complete", 0), 0u)
        << unmasked.output;
    const std::optional<JsonValue> sidecar = readJson(path("out/" + sub02 + "desc-denoised_T2w.json"));
    ASSERT_TRUE(sidecar);
    EXPECT_EQ(textsOf(sidecar->find("Sources")), (std::vector<std::string>{"bids:raw:" + sub02 + "T2w.nii.gz"}));

    // Two masks that fit alike are a fault of the masks: never unmasked.
    writeText(path("masks/sub-01/anat/sub-01_desc-brain_mask.nii"), "");
    const RunResult ambiguous = bids("second", {"--mask-dir", path("masks"), "--unmasked-if-missing"});
    EXPECT_EQ(ambiguous.status, 6) << ambiguous.errors;
    EXPECT_EQ(rowStatus(ambiguous.output, "sub-01/anat/sub-01_run-2_T1w.nii"),
              "failed: no mask: the brain masks 'sub-01_desc-brain_mask.nii', 'sub-01_desc-brain_mask.nii.gz' in '" +
                  path("masks") + "/sub-01/anat' fit it equally well; keep the one that is its, or give each its own "
                  "entities") << ambiguous.output;
    EXPECT_EQ(imagesAndSidecars(path("second")),
              std::vector<std::string>(everyOutput.begin() + 4, everyOutput.end()));
}

TEST_F(BidsApp, TheLabelsChooseTheParticipantsAndTheSessions) {
    const std::vector<std::string> sub01(everyOutput.begin(), everyOutput.begin() + 4);
    const std::vector<std::string> sub02(everyOutput.begin() + 4, everyOutput.end());
    const struct {
        const char* name;
        std::vector<std::string> options;
        const std::vector<std::string>& written;
    } cases[] = {
        {"one participant", {"--participant-label", "01"}, sub01},
        {"two, one with its prefix", {"--participant-label", "sub-02", "01"}, everyOutput},
        {"as the BIDS apps spell it", {"--participant_label", "02"}, sub02},
        {"a session: only the participants that have it", {"--session-label", "ses-1"}, sub02},
        {"a session of one participant", {"--participant-label", "02", "--session_label", "1"}, sub02},
    };
    int folder = 0;
    for (const auto& c : cases) {
        const std::string out = "out" + std::to_string(folder++);
        std::vector<std::string> options = c.options;
        options.push_back("-q");
        const RunResult result = bids(out, options);
        EXPECT_EQ(result.status, 0) << c.name << ": " << result.errors;
        EXPECT_EQ(imagesAndSidecars(path(out)), c.written) << c.name;
    }
}

TEST_F(BidsApp, WhatCannotBeDoneIsRefusedBeforeAnythingIsWritten) {
    ASSERT_EQ(symlink(path("ds").c_str(), path("ds-link").c_str()), 0);
    ASSERT_EQ(symlink(path("ds/sub-01").c_str(), path("into").c_str()), 0);
    const std::string ds = path("ds");
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        int status;
        std::string messagePart;
    } cases[] = {
        {"an unknown level", {"bids", ds, path("out"), "subject"}, 2,
         "the analysis level must be participant or group, not 'subject': blocknlm bids denoises each image on its "
         "own"},
        {"no analysis level", {"bids", ds, path("out")}, 2,
         "bids takes BIDS_DIR OUTPUT_DIR ANALYSIS_LEVEL, as every BIDS app does, but ANALYSIS_LEVEL was not given"},
        {"--nprocs with --threads", {"bids", ds, path("out"), "participant", "--nprocs", "4", "-j", "2"}, 2,
         "--nprocs and --threads both give the run's threads; give one of them"},
        {"an unknown participant", {"bids", ds, path("out"), "participant", "--participant-label", "01", "03"}, 2,
         "--participant-label 03: BIDS_DIR '" + ds + "' has no sub-03 (it has sub-01, sub-02)"},
        {"a label that is no BIDS label", {"bids", ds, path("out"), "participant", "--participant-label", "0_1"}, 2,
         "--participant-label '0_1' must be a label of letters and digits, with or without sub-"},
        {"an unknown session", {"bids", ds, path("out"), "participant", "--session-label", "2"}, 2,
         "--session-label 2: no participant chosen has ses-2 (they have ses-1)"},
        {"a session of a participant without sessions",
         {"bids", ds, path("out"), "participant", "--participant-label", "01", "--session-label", "1"}, 2,
         "no participant chosen has ses-1 (they have none)"},
        {"OUTPUT_DIR that is BIDS_DIR", {"bids", ds, ds + "/", "participant"}, 2, "is BIDS_DIR"},
        {"OUTPUT_DIR that is BIDS_DIR by a link", {"bids", ds, path("ds-link"), "participant"}, 2, "is BIDS_DIR"},
        {"OUTPUT_DIR inside BIDS_DIR", {"bids", ds, ds + "/out", "participant"}, 2,
         "lies inside BIDS_DIR '" + ds + "' (as out)"},
        {"OUTPUT_DIR inside BIDS_DIR by a link", {"bids", ds, path("into/out"), "participant"}, 2,
         "lies inside BIDS_DIR '" + ds + "' (as sub-01/out)"},
        {"OUTPUT_DIR that is the derivatives folder itself", {"bids", ds, ds + "/derivatives", "participant"}, 2,
         "only below its derivatives/ folder"},
        {"--mask-dir that is OUTPUT_DIR", {"bids", ds, path("masks"), "participant", "--mask-dir", path("masks")}, 2,
         "--mask-dir '" + path("masks") + "' is OUTPUT_DIR"},
        {"a strength that is no number", {"bids", ds, path("out"), "participant", "--strength", "strong"}, 2,
         "--strength must be a positive number or auto, not 'strong'"},
        {"a BIDS_DIR that does not exist", {"bids", path("none"), path("out"), "participant"}, 3,
         "BIDS_DIR '" + path("none") + "' cannot be read: No such file or directory"},
        {"a BIDS_DIR without participants", {"bids", path("ds/sub-01"), path("out"), "participant"}, 3,
         "holds no sub-<label> folder: give the root of a BIDS dataset"},
        {"a BIDS_DIR without anatomical images", {"bids", path("masks"), path("out"), "participant"}, 3,
         "holds no anatomical image"},
        {"a --mask-dir that does not exist", {"bids", ds, path("out"), "participant", "--mask-dir", path("none")}, 3,
         "--mask-dir '" + path("none") + "' cannot be read"},
        {"another tool's derivative in OUTPUT_DIR", {"bids", ds, path("masks"), "participant"}, 4,
         "OUTPUT_DIR '" + path("masks") + "' holds the dataset_description.json of another dataset or tool "
         "('masks'); blocknlm bids writes its own there: choose another OUTPUT_DIR, or give --force to replace it"},
    };
    const auto datasetBefore = treeOf(path("ds")), masksBefore = treeOf(path("masks"));
    const std::vector<std::string> entries = files();
    for (const auto& c : cases) {
        const RunResult result = run(c.arguments);
        EXPECT_EQ(result.status, c.status) << c.name << ": " << result.errors;
        EXPECT_NE(result.errors.find(c.messagePart), std::string::npos) << c.name << ": " << result.errors;
        EXPECT_EQ(treeOf(path("ds")), datasetBefore) << c.name;
        EXPECT_EQ(treeOf(path("masks")), masksBefore) << c.name;
        EXPECT_EQ(files(), entries) << c.name;
    }

    // Below BIDS_DIR/derivatives/, as BIDS keeps derivatives: nothing else in BIDS_DIR is touched.
    const RunResult inDerivatives = bids("ds/derivatives/blocknlm", {"-q"});
    EXPECT_EQ(inDerivatives.status, 0) << inDerivatives.errors;
    std::map<std::string, std::string> rest = treeOf(path("ds"));
    std::erase_if(rest, [](const auto& entry) { return entry.first.rfind("derivatives/", 0) == 0; });
    EXPECT_EQ(rest, datasetBefore);
    EXPECT_EQ(imagesAndSidecars(path("ds/derivatives/blocknlm")), everyOutput);
}

TEST_F(BidsApp, ARerunKeepsWhatIsCompleteAndRedoesTheRestOnlyWithForce) {
    const std::string t1 = "sub-01/anat/sub-01_T1w.nii.gz", run2 = "sub-01/anat/sub-01_run-2_T1w.nii",
                      t2 = "sub-02/ses-1/anat/sub-02_ses-1_T2w.nii.gz";
    const std::vector<std::string> labels{t1, run2, "sub-02/ses-1/anat/sub-02_ses-1_T1w.nii.gz", t2};
    ASSERT_EQ(bids("out", {"-q"}).status, 0);
    const auto first = treeOf(path("out"));

    const RunResult same = bids("out");
    EXPECT_EQ(same.status, 0) << same.errors;
    for (const std::string& label : labels)
        EXPECT_EQ(rowStatus(same.output, label).rfind("kept: complete, from the same sources with the same options", 0), 0u)
            << same.output;
    EXPECT_EQ(treeOf(path("out")), first) << "a rerun that keeps everything changed the derivative";

    const RunResult other = bids("out", {"--strength", "2"});
    EXPECT_EQ(other.status, 6) << other.errors;
    for (const std::string& label : labels)
        EXPECT_NE(rowStatus(other.output, label).find("exists from another run: it was made with --strength auto, "
                                                      "where this run asks --strength 2; give --force to redo it"),
                  std::string::npos)
            << other.output;
    EXPECT_EQ(treeOf(path("out")), first);

    const RunResult forced = bids("out", {"--strength", "2", "--force"});
    EXPECT_EQ(forced.status, 0) << forced.errors;
    for (const std::string& label : labels)
        EXPECT_EQ(rowStatus(forced.output, label).rfind("wrote ", 0), 0u) << forced.output;
    const std::string t2Output = path("out/sub-02/ses-1/anat/sub-02_ses-1_desc-denoised_T2w");
    writeText(path("first.nii.gz"), first.at("sub-02/ses-1/anat/sub-02_ses-1_desc-denoised_T2w.nii.gz"));
    EXPECT_NE(storedSamples(t2Output + ".nii.gz"), storedSamples(path("first.nii.gz"))) << "not redone";
    const std::optional<JsonValue> redone = readJson(t2Output + ".json");
    ASSERT_TRUE(redone);
    EXPECT_EQ(redone->find("RequestedOptions")->find("Strength")->number, 2.0);
    EXPECT_EQ(readText(path("out/dataset_description.json")), first.at("dataset_description.json"));

    // An output without its sidecar, one whose input changed since, and one
    // whose input was only touched (the same bytes: kept).
    unlink((t2Output + ".json").c_str());
    std::string changedInput = readText(path("ds/" + run2));
    changedInput.back() = static_cast<char>(changedInput.back() ^ 1);
    writeText(path("ds/" + run2), changedInput);
    const timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 5}};
    ASSERT_EQ(utimensat(AT_FDCWD, path("ds/" + t1).c_str(), times, 0), 0);
    const RunResult changed = bids("out", {"--strength", "2"});
    EXPECT_EQ(changed.status, 6) << changed.errors;
    EXPECT_NE(rowStatus(changed.output, t2).find("exists from another run: it has no sidecar '" + t2Output +
                                                 ".json', so what it was made from is unknown; give --force"),
              std::string::npos) << changed.output;
    EXPECT_NE(rowStatus(changed.output, run2).find("bids:raw:" + run2 + " has changed since it was made (its size or "
                                                   "its bytes)"),
              std::string::npos) << changed.output;
    EXPECT_EQ(rowStatus(changed.output, t1).rfind("kept: complete", 0), 0u) << changed.output;
    const RunResult again = bids("out", {"--strength", "2", "--force"});
    EXPECT_EQ(again.status, 0) << again.errors;
    EXPECT_EQ(rowStatus(again.output, t2).rfind("wrote ", 0), 0u) << again.output;
    EXPECT_EQ(rowStatus(again.output, run2).rfind("wrote ", 0), 0u) << again.output;
    EXPECT_EQ(rowStatus(again.output, t1).rfind("kept: complete", 0), 0u) << again.output;
    EXPECT_EQ(imagesAndSidecars(path("out")), everyOutput);
}

// An OUTPUT_DIR with a description is this derivative's only when blocknlm
// wrote it for the same datasets.
TEST_F(BidsApp, TheDescriptionFoundIsKeptOnlyWhenItDescribesThisDerivative) {
    const std::string raw = "file://" + realPathOf(path("ds"));
    const auto ours = [&](const std::string& links) {
        return "{\"Name\": \"earlier\", \"BIDSVersion\": \"1.9.0\", \"DatasetType\": \"derivative\", "
               "\"GeneratedBy\": [{\"Name\": \"blocknlm\", \"Version\": \"" BLOCKNLM_TEST_VERSION "\"}], "
               "\"DatasetLinks\": {" + links + "}}";
    };
    const struct {
        const char* name;
        std::string found;
        std::vector<std::string> options;
        int status;
        std::string messagePart;  // empty: the run succeeds and the description is this run's
    } cases[] = {
        {"another tool's",
         "{\"Name\": \"fMRIPrep\", \"DatasetType\": \"derivative\", \"GeneratedBy\": [{\"Name\": \"fMRIPrep\"}]}",
         {}, 4, "holds the dataset_description.json of another dataset or tool ('fMRIPrep')"},
        {"another tool's, replaced by force", "{\"Name\": \"fMRIPrep\"}", {"--force"}, 0, ""},
        {"not JSON", "{\"Name\": ", {}, 4, "holds a dataset_description.json that is not JSON"},
        {"blocknlm's of another dataset", ours("\"raw\": \"file:///elsewhere\""), {}, 4,
         "is blocknlm's derivative of '/elsewhere', not of BIDS_DIR '" + path("ds") + "'"},
        {"blocknlm's of other masks", ours("\"raw\": \"" + raw + "\", \"masks\": \"file:///elsewhere\""),
         {"--mask-dir", path("masks")}, 4, "names the masks of '/elsewhere', not those of --mask-dir"},
        {"blocknlm's of this dataset, now with masks", ours("\"raw\": \"" + raw + "\""), {"--mask-dir", path("masks")}, 0,
         ""},
    };
    int folder = 0;
    for (const auto& c : cases) {
        const std::string out = path("out" + std::to_string(folder++));
        ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
        writeText(out + "/dataset_description.json", c.found);
        std::vector<std::string> arguments{"bids", path("ds"), out, "participant", "--participant-label", "01", "-q"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        const RunResult result = run(arguments);
        EXPECT_EQ(result.status, c.status) << c.name << ": " << result.errors;
        EXPECT_NE(result.errors.find(c.messagePart), std::string::npos) << c.name << ": " << result.errors;
        if (c.status != 0) {
            EXPECT_EQ(filesOf(treeOf(out)), std::vector<std::string>{"dataset_description.json"}) << c.name;
            EXPECT_EQ(readText(out + "/dataset_description.json"), c.found) << c.name;
            continue;
        }
        const std::optional<JsonValue> description = readJson(out + "/dataset_description.json");
        ASSERT_TRUE(description) << c.name;
        EXPECT_EQ(*description->findText("Name"), "blocknlm: denoised anatomical images") << c.name;
        // Written again relative to the derivative, whatever form the earlier one had.
        EXPECT_EQ(*description->find("DatasetLinks")->findText("raw"), "../ds") << c.name;
        const std::string* masks = description->find("DatasetLinks")->findText("masks");
        EXPECT_EQ(masks ? *masks : "", c.options.size() > 1 ? "../masks" : "") << c.name;
    }
}

// The arguments pipelines pass to every BIDS app: each is taken, and the
// outputs are those of a plain run; the group level has nothing to do.
TEST_F(BidsApp, TheBidsAppsArgumentsAreTaken) {
    ASSERT_EQ(bids("plain", {"--participant-label", "01", "-q"}).status, 0);
    const RunResult pipeline = bids("out", {"--participant_label", "01", "--skip_bids_validation", "-w", path("work"),
                                            "-v", "--nprocs", "2", "--omp-nthreads", "1"});
    EXPECT_EQ(pipeline.status, 0) << pipeline.errors;
    EXPECT_NE(pipeline.errors.find("[sub-01/anat/sub-01_T1w.nii.gz] blocknlm: to " + path("out") +
                                   "/sub-01/anat/sub-01_desc-denoised_T1w.nii.gz"),
              std::string::npos)
        << pipeline.errors;
    EXPECT_NE(pipeline.errors.find("2 at a time with 1 threads each"), std::string::npos) << pipeline.errors;
    for (const char* image : {"sub-01/anat/sub-01_desc-denoised_T1w.nii.gz",
                                  "sub-01/anat/sub-01_run-2_desc-denoised_T1w.nii"})
        EXPECT_EQ(storedSamples(path(std::string("out/") + image)), storedSamples(path(std::string("plain/") + image)))
            << image;
    EXPECT_EQ(treeOf(path("work")), (std::map<std::string, std::string>{})) << "the work folder keeps nothing";

    const RunResult version = run({"bids", "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.output, std::string("blocknlm ") + BLOCKNLM_TEST_VERSION + "\n");
    const RunResult group = run({"bids", path("ds"), path("grouped"), "group"});
    EXPECT_EQ(group.status, 0) << group.errors;
    EXPECT_NE(group.errors.find("nothing to do at the group level"), std::string::npos) << group.errors;
    struct stat status;
    EXPECT_NE(stat(path("grouped").c_str(), &status), 0) << "the group level wrote something";
    // A work folder on another file system could not be renamed from.
    if (stat("/dev/shm", &status) == 0) {
        const RunResult elsewhere = bids("out2", {"--participant-label", "01", "-w", "/dev/shm"});
        EXPECT_EQ(elsewhere.status, 2) << elsewhere.errors;
        EXPECT_NE(elsewhere.errors.find("is on another file system than OUTPUT_DIR"), std::string::npos)
            << elsewhere.errors;
    }
}

// A dataset copied or moved with its derivative inside it reruns as kept:
// the derivative links its dataset by a relative path and names its sources
// by BIDS URIs, compared by their bytes where their times changed. Every
// sidecar says what BIDS asks of an image derivative.
TEST_F(BidsApp, ACopiedOrMovedDatasetWithItsDerivativeRerunsAsKept) {
    ASSERT_EQ(mkdir(path("ds/derivatives").c_str(), 0755), 0);
    writeText(path("ds/sub-02/ses-1/anat/sub-02_ses-1_T2w.json"), "{\"SkullStripped\": true}\n");
    ASSERT_EQ(bids("ds/derivatives/blocknlm", {"-q"}).status, 0);
    for (const std::string& sidecar : {std::string("sub-01/anat/sub-01_desc-denoised_T1w.json"),
                                       std::string("sub-02/ses-1/anat/sub-02_ses-1_desc-denoised_T2w.json")}) {
        const std::optional<JsonValue> record = readJson(path("ds/derivatives/blocknlm/" + sidecar));
        ASSERT_TRUE(record) << sidecar;
        const JsonValue* stripped = record->find("SkullStripped");
        ASSERT_TRUE(stripped && stripped->kind == JsonValue::Kind::boolean) << sidecar;
        EXPECT_EQ(stripped->boolean, sidecar.find("T2w") != std::string::npos) << sidecar;
        EXPECT_NE(record->findText("Description"), nullptr) << sidecar;
    }
    EXPECT_NE(readText(path("ds/derivatives/blocknlm/README.md")).find("blocknlm"), std::string::npos);
    const auto keptEverything = [&](const RunResult& result, const char* what) {
        EXPECT_EQ(result.status, 0) << what << ": " << result.errors;
        for (const char* label : {"sub-01/anat/sub-01_T1w.nii.gz", "sub-02/ses-1/anat/sub-02_ses-1_T2w.nii.gz"})
            EXPECT_EQ(rowStatus(result.output, label).rfind("kept: complete", 0), 0u) << what << ": " << result.output;
    };
    // cp -r: new times on every file, the same bytes.
    ASSERT_EQ(std::system(("cp -r '" + path("ds") + "' '" + path("copy") + "'").c_str()), 0);
    const auto copied = treeOf(path("copy"));
    keptEverything(run({"bids", path("copy"), path("copy/derivatives/blocknlm"), "participant"}), "a copy");
    EXPECT_EQ(treeOf(path("copy")), copied);
    ASSERT_EQ(rename(path("copy").c_str(), path("moved").c_str()), 0);
    keptEverything(run({"bids", path("moved"), path("moved/derivatives/blocknlm"), "participant"}), "moved");
    // A changed image is still redone only with --force.
    std::string changed = readText(path("moved/sub-01/anat/sub-01_run-2_T1w.nii"));
    changed.back() = static_cast<char>(changed.back() ^ 1);
    writeText(path("moved/sub-01/anat/sub-01_run-2_T1w.nii"), changed);
    const RunResult rerun = run({"bids", path("moved"), path("moved/derivatives/blocknlm"), "participant"});
    EXPECT_EQ(rerun.status, 6) << rerun.errors;
    EXPECT_NE(rowStatus(rerun.output, "sub-01/anat/sub-01_run-2_T1w.nii").find("has changed since it was made"),
              std::string::npos)
        << rerun.output;
}

}  // namespace
}  // namespace blocknlm::clitest
