// SPDX-License-Identifier: MIT
// Table of the PNG resources compiled into the program.
#include "gui/Resources.h"

#include <string.h>

#include <wx/image.h>
#include <wx/mstream.h>

// Finds a PNG image compiled into the program by name and decodes it from memory, to a wxImage
// and, when asked, on to a wxBitmap; on failure the caller's object keeps its old content.
extern const unsigned char LOGOCL_red_png[];
extern const unsigned int LOGOCL_red_png_size;

namespace {

typedef struct TPNG_RESOURCE {
  const char* Name;
  const unsigned char* Data;
  // A pointer, because the size is a variable defined elsewhere and its value is not a constant
  // expression here.
  const unsigned int* Size;
} TPNG_RESOURCE;

const TPNG_RESOURCE PNGResources[] = {
    {"LOGOCL-red", LOGOCL_red_png, &LOGOCL_red_png_size},
};

}  // namespace

bool LoadPNGResourceImage(wxImage& image, const wxString& name) {
  for (const TPNG_RESOURCE& resource : PNGResources) {
    if (name != resource.Name) continue;
    wxMemoryInputStream stream(resource.Data, *resource.Size);
    wxImage decoded;
    if (!decoded.LoadFile(stream, wxBITMAP_TYPE_PNG)) return false;
    image = decoded;
    return true;
  }
  return false;
}

bool LoadPNGResource(wxBitmap& bitmap, const wxString& name) {
  wxImage image;
  if (!LoadPNGResourceImage(image, name)) return false;
  wxBitmap decoded(image);
  if (!decoded.IsOk()) return false;
  bitmap = decoded;
  return true;
}
