/* Writes docs/configuration.md from the library's settings table, through
 * the public header alone: every setting's name, type, range, default and
 * help come from tarnovox_params_count and tarnovox_params_info, and each
 * environment variable named on the page is first checked to be read by
 * the library. The page's test compares this output with the committed
 * page, so the page cannot drift from the table.
 *
 *   tarnovox-docgen [OUTPUT]    (standard output without OUTPUT)
 */
#include <tarnovox.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

extern char **environ;

static const char REGENERATE[] = "cmake --build build --target configuration-doc";

/* Unsets every TARNOVOX_ variable, so that the checks below see only what
 * they set themselves. */
static void clear_tarnovox_environment(void)
{
    for (;;) {
        char name[256] = "";
        for (char **e = environ; e && *e; e++) {
            if (!strncmp(*e, "TARNOVOX_", 9)) {
                size_t n = strcspn(*e, "=");
                if (n < sizeof name) {
                    memcpy(name, *e, n);
                    name[n] = '\0';
                    break;
                }
            }
        }
        if (!name[0])
            return;
        unsetenv(name);
    }
}

static int is_type(const struct tarnovox_setting_info *s, const char *type)
{
    return s->type && !strcmp(s->type, type);
}

/* The setting's variable: TARNOVOX_ and its name in capitals. */
static void variable_of(const char *name, char *out, size_t cap)
{
    size_t n = (size_t)snprintf(out, cap, "TARNOVOX_");
    for (const char *c = name; *c && n + 1 < cap; c++)
        out[n++] = (char)(*c >= 'a' && *c <= 'z' ? *c - 'a' + 'A' : *c);
    out[n] = '\0';
}

/* A valid value other than the default, to see the variable take effect. */
static void probe_value(const struct tarnovox_setting_info *s, char *out, size_t cap)
{
    const char *d = s->default_value ? s->default_value : "";
    if (is_type(s, "int") || is_type(s, "number")) {
        double v = strtod(d, NULL) != s->min ? s->min : s->max;
        snprintf(out, cap, is_type(s, "int") ? "%.0f" : "%g", v);
    } else if (is_type(s, "bool")) {
        snprintf(out, cap, "%s", strcmp(d, "0") ? "0" : "1");
    } else if (is_type(s, "gate")) {
        snprintf(out, cap, "%s", strcmp(d, "energy") ? "energy" : "silero");
    } else {
        snprintf(out, cap, "%s", strcmp(d, "en") ? "en" : "de");
    }
}

/* Whether tarnovox_params_from_env reads the setting from its variable. */
static int read_from_environment(const struct tarnovox_setting_info *s, const char *variable)
{
    char probe[64], want[1024], got[1024];
    probe_value(s, probe, sizeof probe);
    struct tarnovox_params expected = tarnovox_default_params();
    if (tarnovox_params_set(&expected, s->name, probe, NULL) != TARNOVOX_OK ||
        tarnovox_params_get(&expected, s->name, want, sizeof want, NULL) != TARNOVOX_OK)
        return 0;
    struct tarnovox_params p = tarnovox_default_params();
    setenv(variable, probe, 1);
    tarnovox_params_from_env(&p);
    unsetenv(variable);
    return tarnovox_params_get(&p, s->name, got, sizeof got, NULL) == TARNOVOX_OK &&
           !strcmp(want, got);
}

/* The variables of the model that tarnovox_model_params_from_env reads
 * and that the page names; a variable it no longer reads stops the page. */
static int check_model_variables(void)
{
    struct tarnovox_model_params mp = tarnovox_model_default_params();
    setenv("TARNOVOX_THREADS", "3", 1);
    setenv("TARNOVOX_VAD_MODEL", "/nonexistent/silero.bin", 1);
    setenv("TARNOVOX_LOG", "1", 1);
    tarnovox_model_params_from_env(&mp);
    int ok = 1;
    if (mp.threads_per_decode != 3) {
        fprintf(stderr, "tarnovox-docgen: TARNOVOX_THREADS is not read for threads_per_decode\n");
        ok = 0;
    }
    if (!mp.vad_model_path || strcmp(mp.vad_model_path, "/nonexistent/silero.bin")) {
        fprintf(stderr, "tarnovox-docgen: TARNOVOX_VAD_MODEL is not read for vad_model_path\n");
        ok = 0;
    }
    if (mp.keep_logs != 1) {
        fprintf(stderr, "tarnovox-docgen: TARNOVOX_LOG is not read for keep_logs\n");
        ok = 0;
    }
    unsetenv("TARNOVOX_THREADS");
    unsetenv("TARNOVOX_VAD_MODEL");
    unsetenv("TARNOVOX_LOG");

    char folder[4096];
    setenv("TARNOVOX_MODEL_DIR", "/nonexistent/models", 1);
    if (tarnovox_model_folder(0, folder, sizeof folder) != TARNOVOX_OK ||
        strcmp(folder, "/nonexistent/models")) {
        fprintf(stderr, "tarnovox-docgen: TARNOVOX_MODEL_DIR is not the first model folder\n");
        ok = 0;
    }
    unsetenv("TARNOVOX_MODEL_DIR");

    struct tarnovox_params p = tarnovox_default_params();
    setenv("TARNOVOX_VAD", "off", 1);
    tarnovox_params_from_env(&p);
    unsetenv("TARNOVOX_VAD");
    if (p.gate != TARNOVOX_GATE_OFF) {
        fprintf(stderr, "tarnovox-docgen: TARNOVOX_VAD=off does not switch the gate off\n");
        ok = 0;
    }
    return ok;
}

/* Text for a table cell: a '|' would end the cell. */
static void cell(FILE *out, const char *text)
{
    for (const char *c = text ? text : ""; *c; c++) {
        if (*c == '|')
            fputs("\\|", out);
        else
            fputc(*c, out);
    }
}

static void print_range(FILE *out, const struct tarnovox_setting_info *s)
{
    if (is_type(s, "int")) {
        fprintf(out, "%.0f–%.0f", s->min, s->max);
    } else if (is_type(s, "number")) {
        fprintf(out, "%g–%g", s->min, s->max);
    } else if (is_type(s, "bool")) {
        fputs("0, 1", out);
    } else if (is_type(s, "gate")) {
        /* the names the table takes, as it takes them */
        static const char *const names[] = {"auto", "silero", "energy", "off"};
        int n = 0;
        for (size_t i = 0; i < sizeof names / sizeof names[0]; i++) {
            struct tarnovox_params p = tarnovox_default_params();
            if (tarnovox_params_set(&p, s->name, names[i], NULL) == TARNOVOX_OK)
                fprintf(out, "%s`%s`", n++ ? ", " : "", names[i]);
        }
    } else {
        fprintf(out, "at most %.0f bytes", s->max);
    }
}

static void print_default(FILE *out, const struct tarnovox_setting_info *s)
{
    const char *d = s->default_value ? s->default_value : "";
    if (!d[0])
        fputs("empty", out);
    else if (is_type(s, "gate") || is_type(s, "text"))
        fprintf(out, "`%s`", d);
    else
        fputs(d, out);
}

static const char HEAD[] =
    "<!-- Generated by tools/docgen from the library's settings table; do not edit.\n"
    "     Regenerate: %s -->\n"
    "# Configuration\n"
    "\n"
    "Every setting of a stream is an entry of one table inside the library,\n"
    "which gives its name, type, range, default and help. The table is the only\n"
    "place a setting's text is read, so every way in takes the same names and\n"
    "values:\n"
    "\n"
    "| Where | How |\n"
    "|---|---|\n"
    "| C | `tarnovox_params_set(&p, \"endpoint_ms\", \"300\", &err)` on a `struct tarnovox_params` "
    "from `tarnovox_default_params()`; `tarnovox_params_count()` and `tarnovox_params_info(i)` "
    "list the table ([c-api.md](c-api.md#settings)) |\n"
    "| tarnovox-stream, tarnovox-serve | `--endpoint-ms 300`; `--help` shows each range and "
    "default from the table ([serve.md](serve.md#options)) |\n"
    "| Python | `model.stream(endpoint_ms=300)`; `tarnovox.settings()` lists the table "
    "([python.md](python.md#settings)) |\n"
    "| Node | `model.stream({ endpointMs: 300 })`, the name in camelCase; `settings()` lists "
    "the table ([node.md](node.md#settings)) |\n"
    "| a tarnovox-serve client | `{\"endpoint_ms\": 300}` in its first message, for the "
    "settings the server lets a client set ([serve.md](serve.md#protocol-version-1)) |\n"
    "| the environment | `TARNOVOX_ENDPOINT_MS=300`, read by `tarnovox_params_from_env`: by "
    "the hosts, by a Python `Stream` given a model path, and at each `tarnovox_start` "
    "([legacy.md](legacy.md#configuration)) |\n"
    "\n"
    "A value of the wrong type or out of range is refused with\n"
    "`TARNOVOX_E_ARGUMENT` and a text that names the setting and its range, an\n"
    "unknown language with `TARNOVOX_E_LANGUAGE`. A bool takes `0` and `1`, also\n"
    "`true`/`false`, `yes`/`no` and `on`/`off`. The environment is read leniently\n"
    "instead: a variable that is empty, malformed or out of range keeps the value\n"
    "it overlays; a bool variable is on when it starts with `1`; a language is\n"
    "cut to its field, and a prompt at a character, while one that is not UTF-8\n"
    "is ignored. An option or a keyword wins over its variable, which wins over\n"
    "the default.\n"
    "\n"
    "## Settings\n"
    "\n"
    "The defaults are those of `tarnovox_default_params()`, which the hosts,\n"
    "Python and Node start from (tarnovox-serve then takes `beam` 0 and\n"
    "`live_min_ms` 600 of its own, [serve.md](serve.md#options)); the seven\n"
    "calls start from defaults of their own for some of them\n"
    "([legacy.md](legacy.md#configuration)).\n"
    "\n"
    "| Setting | Type | Range | Default | Variable | Meaning |\n"
    "|---|---|---|---|---|---|\n";

static const char TAIL[] =
    "\n"
    "`TARNOVOX_VAD` set to `0`, `off`, `false` or `no` (in any case) switches\n"
    "the gate off as `TARNOVOX_GATE=off` does. `tarnovox_start` takes the step\n"
    "from its argument, not from `TARNOVOX_STEP_MS`.\n"
    "\n"
    "## The model's variables\n"
    "\n"
    "Not settings of a stream: `tarnovox_model_params_from_env` overlays them on\n"
    "a `struct tarnovox_model_params`, as `tarnovox_start` and the hosts read\n"
    "them ([c-api.md](c-api.md#settings)).\n"
    "\n"
    "| Variable | Default | Meaning |\n"
    "|---|---|---|\n"
    "| `TARNOVOX_THREADS` | 2, or 1 on one processor (the seven calls: the processors the "
    "process may run on, at most 16; tarnovox-stream: the same, at most 4; tarnovox-serve: 1, "
    "with process isolation 2) | compute threads of one decode, 1–256 "
    "(`threads_per_decode`) |\n"
    "| `TARNOVOX_VAD_MODEL` | `ggml-silero-v6.2.0.bin` beside the model, else in the first "
    "model folder that holds it | the Silero model of the `silero` gate (`vad_model_path`) |\n"
    "| `TARNOVOX_LOG` | off | `1` leaves whisper.cpp's and ggml's log on stderr; otherwise only "
    "their error lines get there (`keep_logs`) |\n"
    "| `TARNOVOX_MODEL_DIR` | unset | the first model folder, where `tarnovox-models get` puts "
    "what it fetches ([models.md](models.md)) |\n"
    "\n"
    "The hosts and bindings read a few of their own: `TARNOVOX_MODEL` (the model\n"
    "of tarnovox-stream, tarnovox-serve and `python3 -m tarnovox` when none is\n"
    "given), `TARNOVOX_LIBRARY` (the Python package's library,\n"
    "[python.md](python.md#finding-the-library)) and `TARNOVOX_NODE_ADDON` (the\n"
    "Node package's addon, [node.md](node.md#building-and-installing)).\n"
    "whisper.cpp's compute threads come from ggml's OpenMP runtime, which reads\n"
    "`OMP_WAIT_POLICY` once, as the library loads: a host that runs other busy\n"
    "threads or several decoders on few cores should start with\n"
    "`OMP_WAIT_POLICY=PASSIVE` in its environment (tarnovox-stream and\n"
    "tarnovox-serve set it for themselves when it is not set).\n";

int main(int argc, char **argv)
{
    if (argc > 2) {
        fprintf(stderr, "usage: tarnovox-docgen [OUTPUT]\n");
        return 2;
    }
    clear_tarnovox_environment();
    if (!check_model_variables())
        return 1;

    FILE *out = stdout;
    if (argc == 2 && !(out = fopen(argv[1], "w"))) {
        perror(argv[1]);
        return 1;
    }
    fprintf(out, HEAD, REGENERATE);
    int32_t n = tarnovox_params_count();
    for (int32_t i = 0; i < n; i++) {
        const struct tarnovox_setting_info *s = tarnovox_params_info(i);
        if (!s || !s->name) {
            fprintf(stderr, "tarnovox-docgen: setting %d of %d is missing\n", (int)i, (int)n);
            return 1;
        }
        char variable[96];
        variable_of(s->name, variable, sizeof variable);
        fprintf(out, "| `%s` | %s | ", s->name, s->type ? s->type : "?");
        print_range(out, s);
        fputs(" | ", out);
        print_default(out, s);
        fputs(" | ", out);
        if (read_from_environment(s, variable))
            fprintf(out, "`%s`", variable);
        else
            fputs("—", out);
        fputs(" | ", out);
        cell(out, s->help);
        fputs(" |\n", out);
    }
    fputs(TAIL, out);
    if (fflush(out) != 0 || (out != stdout && fclose(out) != 0)) {
        perror(argc == 2 ? argv[1] : "standard output");
        return 1;
    }
    return 0;
}
