/* model-load: the wall time of tarnovox_model_load and of its release, for
 * each model file given, and the resident memory the loaded model adds.
 *
 *   model-load [--loads N] [--vad-model FILE] [--json FILE] MODEL.bin...
 *
 * Each model is loaded N times (default 5), each load released before the
 * next. The first load of a file may read it from disk; the later ones
 * read it from the page cache, so the first and the median of the others
 * are printed apart. The resident memory is VmRSS after the first load
 * minus VmRSS before it (the page cache is not counted in it). The model's
 * parameters are the defaults with tarnovox_model_params_from_env over
 * them, as a host that reads the environment loads it. */
#include "process_stats.h"

#include <tarnovox.h>

#include <yyjson.h>

#include <algorithm>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

static const char USAGE[] =
    "usage: model-load [--loads N] [--vad-model FILE] [--json FILE] MODEL.bin...\n";

struct model_figures {
    std::string path;
    std::vector<double> load_ms;
    std::vector<double> release_ms;
    int64_t rss_added_kib = -1;
    std::string error;
};

static double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

static model_figures measure(const std::string &path, int loads, const char *vad)
{
    model_figures f;
    f.path = path;
    tarnovox_model_params mp = tarnovox_model_default_params();
    tarnovox_model_params_from_env(&mp);
    if (vad)
        mp.vad_model_path = vad;
    for (int i = 0; i < loads; i++) {
        tarnovox_error e;
        memset(&e, 0, sizeof e);
        int64_t rss0 = current_rss_kib();
        int64_t t0 = mono_us();
        tarnovox_model *m = tarnovox_model_load(path.c_str(), &mp, &e);
        int64_t t1 = mono_us();
        if (!m) {
            f.error = e.text;
            return f;
        }
        if (i == 0)
            f.rss_added_kib = current_rss_kib() - rss0;
        tarnovox_model_release(m);
        int64_t t2 = mono_us();
        f.load_ms.push_back((t1 - t0) / 1000.0);
        f.release_ms.push_back((t2 - t1) / 1000.0);
    }
    return f;
}

int main(int argc, char **argv)
{
    int loads = 5;
    const char *vad = nullptr;
    std::string json_path;
    std::vector<std::string> models;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--loads") && i + 1 < argc) {
            loads = atoi(argv[++i]);
        } else if (!strcmp(argv[i], "--vad-model") && i + 1 < argc) {
            vad = argv[++i];
        } else if (!strcmp(argv[i], "--json") && i + 1 < argc) {
            json_path = argv[++i];
        } else if (argv[i][0] == '-') {
            fputs(USAGE, stderr);
            return 2;
        } else {
            models.push_back(argv[i]);
        }
    }
    if (models.empty() || loads < 1) {
        fputs(USAGE, stderr);
        return 2;
    }

    printf("%-44s %9s %9s %9s %10s %9s\n", "model", "first ms", "median ms", "max ms",
           "release ms", "RSS MiB");
    yyjson_mut_doc *d = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val *root = yyjson_mut_arr(d);
    yyjson_mut_doc_set_root(d, root);
    int rc = 0;
    for (const std::string &path : models) {
        model_figures f = measure(path, loads, vad);
        const char *base = strrchr(path.c_str(), '/');
        base = base ? base + 1 : path.c_str();
        if (!f.error.empty()) {
            printf("%-44s failed: %s\n", base, f.error.c_str());
            rc = 1;
            continue;
        }
        std::vector<double> warm(f.load_ms.begin() + (f.load_ms.size() > 1 ? 1 : 0),
                                 f.load_ms.end());
        double first = f.load_ms[0], med = median(warm);
        double most = *std::max_element(f.load_ms.begin(), f.load_ms.end());
        printf("%-44s %9.1f %9.1f %9.1f %10.1f %9.1f\n", base, first, med, most,
               median(f.release_ms), f.rss_added_kib / 1024.0);
        fflush(stdout);
        yyjson_mut_val *o = yyjson_mut_obj(d);
        yyjson_mut_obj_add_strcpy(d, o, "model", path.c_str());
        yyjson_mut_obj_add_int(d, o, "loads", (int64_t)f.load_ms.size());
        yyjson_mut_obj_add_real(d, o, "first_ms", first);
        yyjson_mut_obj_add_real(d, o, "median_later_ms", med);
        yyjson_mut_obj_add_real(d, o, "max_ms", most);
        yyjson_mut_obj_add_real(d, o, "release_median_ms", median(f.release_ms));
        yyjson_mut_obj_add_int(d, o, "rss_added_kib", f.rss_added_kib);
        yyjson_mut_val *all = yyjson_mut_arr(d);
        for (double v : f.load_ms)
            yyjson_mut_arr_add_real(d, all, v);
        yyjson_mut_obj_add_val(d, o, "load_ms", all);
        yyjson_mut_arr_append(root, o);
    }
    printf("first: the first load of the file; median: of the %d after it (page cache); "
           "RSS: VmRSS after the first load less before it\n",
           loads - 1);
    if (!json_path.empty()) {
        yyjson_write_err we;
        if (!yyjson_mut_write_file(json_path.c_str(), d, YYJSON_WRITE_PRETTY, nullptr, &we)) {
            fprintf(stderr, "model-load: %s: %s\n", json_path.c_str(), we.msg);
            rc = 1;
        }
    }
    yyjson_mut_doc_free(d);
    return rc;
}
