// The server's own description, from the public header alone: the header
// lists no languages and says nothing of the model's, so the languages are
// the codes its settings table takes and English-only is what a stream in
// another language is told.
#include "server_info.h"

#include "client_message.h"

#include <yyjson.h>

#include <cstdlib>
#include <cstring>
#include <set>

namespace {

// Every code of two or three letters, in order; the table keeps its own
// code for a name it takes ("lao" is "lo"), so each is asked back.
void add_codes(std::string *code, size_t at, std::set<std::string> *out)
{
    if (at == code->size()) {
        tarnovox_params p = tarnovox_default_params();
        char kept[32];
        if (tarnovox_params_set(&p, "language", code->c_str(), nullptr) == TARNOVOX_OK &&
            tarnovox_params_get(&p, "language", kept, sizeof kept, nullptr) == TARNOVOX_OK &&
            strcmp(kept, "auto") != 0)
            out->insert(kept);
        return;
    }
    for (char c = 'a'; c <= 'z'; c++) {
        (*code)[at] = c;
        add_codes(code, at + 1, out);
    }
}

const tarnovox_setting_info *setting_info(const char *name)
{
    for (int32_t i = 0; i < tarnovox_params_count(); i++) {
        const tarnovox_setting_info *s = tarnovox_params_info(i);
        if (s && !strcmp(s->name, name))
            return s;
    }
    return nullptr;
}

// A client setting's server default as JSON of its type: a switch as true
// or false, a number as a number, text as a string.
yyjson_mut_val *default_value(yyjson_mut_doc *d, const tarnovox_params &p, const char *name)
{
    char text[1024];
    if (tarnovox_params_get(&p, name, text, sizeof text, nullptr) != TARNOVOX_OK)
        return yyjson_mut_null(d);
    const tarnovox_setting_info *s = setting_info(name);
    const char *type = s ? s->type : "text";
    if (!strcmp(type, "bool"))
        return yyjson_mut_bool(d, strcmp(text, "0") != 0);
    if (!strcmp(type, "int"))
        return yyjson_mut_sint(d, strtoll(text, nullptr, 10));
    if (!strcmp(type, "number"))
        return yyjson_mut_real(d, strtod(text, nullptr));
    return yyjson_mut_strcpy(d, text);
}

}  // namespace

std::vector<std::string> known_languages()
{
    std::set<std::string> codes;
    for (size_t n = 2; n <= 3; n++) {
        std::string code(n, 'a');
        add_codes(&code, 0, &codes);
    }
    return std::vector<std::string>(codes.begin(), codes.end());
}

bool model_english_only(tarnovox_model *model)
{
    tarnovox_params p = tarnovox_default_params();
    // No gate: the stream is only made to be refused or ended at once.
    if (tarnovox_params_set(&p, "language", "de", nullptr) != TARNOVOX_OK ||
        tarnovox_params_set(&p, "gate", "off", nullptr) != TARNOVOX_OK)
        return false;
    tarnovox_error e;
    tarnovox_stream *s = tarnovox_stream_create(model, &p, &e);
    if (s) {
        tarnovox_stream_destroy(s);
        return false;
    }
    return e.code == TARNOVOX_E_LANGUAGE;
}

std::string server_info_json(const serve_config &cfg, tarnovox_model *model)
{
    yyjson_mut_doc *d = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val *root = yyjson_mut_obj(d);
    yyjson_mut_doc_set_root(d, root);

    size_t slash = cfg.model.rfind('/');
    std::string file = slash == std::string::npos ? cfg.model : cfg.model.substr(slash + 1);
    yyjson_mut_obj_add_strcpy(d, root, "model", file.c_str());

    bool english_only = model_english_only(model);
    yyjson_mut_obj_add_bool(d, root, "english_only", english_only);
    yyjson_mut_val *languages = yyjson_mut_arr(d);
    if (english_only)
        yyjson_mut_arr_add_str(d, languages, "en");
    else
        for (const std::string &code : known_languages())
            yyjson_mut_arr_add_strcpy(d, languages, code.c_str());
    yyjson_mut_obj_add_val(d, root, "languages", languages);

    yyjson_mut_obj_add_bool(d, root, "translate", cfg.params.translate != 0);
    char gate[32];
    if (tarnovox_params_get(&cfg.params, "gate", gate, sizeof gate, nullptr) != TARNOVOX_OK)
        strcpy(gate, "?");
    yyjson_mut_obj_add_strcpy(d, root, "gate", gate);

    // What a stream gets from the server for each key its first message
    // may hold, the audio's description first.
    yyjson_mut_val *defaults = yyjson_mut_obj(d);
    stream_request plain;
    yyjson_mut_obj_add_str(d, defaults, "format",
                           plain.format == sample_format::s16le ? "s16le" : "f32le");
    yyjson_mut_obj_add_int(d, defaults, "rate", plain.rate);
    for (int i = 0; CLIENT_SETTINGS[i]; i++)
        yyjson_mut_obj_add_val(d, defaults, CLIENT_SETTINGS[i],
                               default_value(d, cfg.params, CLIENT_SETTINGS[i]));
    yyjson_mut_obj_add_val(d, root, "defaults", defaults);

    size_t len = 0;
    char *json = yyjson_mut_write(d, 0, &len);
    std::string out = json ? std::string(json, len) + "\n" : "{}\n";
    free(json);
    yyjson_mut_doc_free(d);
    return out;
}
