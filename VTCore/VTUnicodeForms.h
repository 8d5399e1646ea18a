// The Unicode forms of names that a server lists.
//
// The volume's keys are in the decomposed form (NFD); a server may keep a name in the
// precomposed form (NFC). When a listed name is precomposed and differs from its
// decomposed form, its record is marked precomposed and the site profile's precomposition
// map records the server's spelling (the record's volume path) under the decomposed form
// of that path, so that a lookup in either form finds the name the server holds.
// Back ends call this for each record they make from a server's name.
#pragma once

#include <string>

#include "VTFileSystemObject.h"

class VTSiteParams;

// name: the item's name as the server wrote it; record: the record made from it (its
// volume path ends in that name).
void VTRecordUnicodeForms(VTSiteParams& siteParams, VTFileSystemObject& record, const std::string& name);
