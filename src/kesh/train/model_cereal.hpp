#pragma once

// The model record inside other binary archives (a model held by shared
// pointer in a saved object). Include in .cpp files only: it brings in
// cereal. The class version written before the first model record of an
// archive is the current layout's; readers accept the old layout too.

#include "archive/cereal_archives.hpp"
#include "kesh/train/model.hpp"

CEREAL_CLASS_VERSION(velmora::kesh::Model, velmora::kesh::kModelClassVersion)
