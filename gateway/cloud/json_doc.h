// json-c documents of the cloud link: one owner that releases the document whichever way
// its handler returns, and the member lookup every handler uses.
#pragma once

#include <json-c/json.h>

// Owns one json-c object tree; obj is null when the text was no JSON.
struct json_doc {
    json_object* obj;
    explicit json_doc(const char* text) : obj(text ? json_tokener_parse(text) : nullptr) {}
    explicit json_doc(json_object* owned) : obj(owned) {}
    ~json_doc()
    {
        if (obj)
            json_object_put(obj);
    }
    json_doc(const json_doc&) = delete;
    json_doc& operator=(const json_doc&) = delete;
};

// The member `name` of obj, or null when obj is null, the member is absent or it is JSON null.
inline json_object* json_member(json_object* obj, const char* name)
{
    json_object* out = nullptr;
    if (!obj || !json_object_object_get_ex(obj, name, &out))
        return nullptr;
    return out;
}
