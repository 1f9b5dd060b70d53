// The protocol between the player and the archive server, in one place for
// the player (src/engine/archiveClient.cpp), the server (archive/), their tests and the
// archive bench: a query is an XML document sent as the form field
// kQueryField of an HTTP POST to kEndpointPath; the answer is the body.
//
// The player composes two queries of its own beside the ones a presentation
// writes out in full: the note of a picture by its file name, and the
// pictures of a record. Their arguments go into the text as given, so the
// caller escapes them for XML first (the player does; tests may pass plain
// names).
#pragma once

#include <string>

namespace archiveProtocol {

inline constexpr const char* kEndpointPath = "/orv_test/rurozev/server/xmlin.php";
inline constexpr const char* kQueryField = "xml";

// The year and note of the picture `fileName` (without ".jpg").
inline std::string noteQuery(const std::string& fileName)
{
    return "<search><Creation><has_created><Digital_Image><is_identified_by><filename>" + fileName +
        "</filename></is_identified_by></Digital_Image></has_created></Creation>"
        "<result has_time-span='start_year'><has_created has_note='message' /></result></search>";
}

// The year, file name and note of every picture that represents the record `id`.
inline std::string recordImagesQuery(const std::string& id)
{
    return "<search><Creation><has_created><Digital_Image><represents><CRM_Entity id='" + id +
        "' /></represents></Digital_Image></has_created></Creation>"
        "<result has_time-span='start_year'><has_created is_identified_by='filename' has_note='message' />"
        "</result></search>";
}

} // namespace archiveProtocol
