#pragma once
// The program's JSON type by name only, for headers that pass values along without reading them:
// the full JSON library costs every file that includes it. The QString conversions are declared
// here so that any file that can name the type also converts QString the same way.

#include <QString>
#include <nlohmann/json_fwd.hpp>

// Insertion-ordered objects, because record forms and prompt texts depend on key order.
using Json = nlohmann::ordered_json;

// QString <-> JSON string.
void to_json(Json& j, const QString& s);
void from_json(const Json& j, QString& s);
