#pragma once

#include "DwiFixture.h"

#include <string>

// DWI files through ITK's NRRD IO, independent of the registered IO factories.
namespace zentrel::testing
{
// ".nrrd" writes one file; ".nhdr" a header and a detached ".raw" (".raw.gz"
// when compressed). Only the DWI's header keys are written (see cleanDwiHeader).
// NRRD_space may be left-posterior-superior (the default) or right-anterior-
// superior: origin, directions and measurement frame are written in that
// space, so reading the file back gives the same geometry (and NRRD_space
// left-posterior-superior, as ITK converts on reading). Gradients are written
// as they are: they live in the measurement frame.
void writeDwi(const DwiImage* dwi, const std::string& path, bool compress = false);

// Throws unless the file holds a 3-D grid with one component per volume. A
// signed file is read as unsigned short regardless: negative values wrap.
DwiImage::Pointer readDwi(const std::string& path);

// The keys of header that belong in a NRRD DWI file, without the reader's own
// bookkeeping (ITK_*), which the NRRD writer would emit as junk lines.
itk::MetaDataDictionary cleanDwiHeader(const itk::MetaDataDictionary& header);
} // namespace zentrel::testing
