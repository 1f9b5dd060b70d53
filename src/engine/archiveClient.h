// SmilNet: the archive database client and the expansion of its answers into
// presentation items. All operations are static; nothing creates an instance.
//
// makeQuery() POSTs one query document to
//   http://<archive address>/orv_test/rurozev/server/xmlin.php
// as the form field "xml" (both in archiveProtocol.h) and stores the answer body, byte for byte, in the
// result file tmp_query_result.xml of the working directory; the readers load
// that file right after the query they depend on. A failed transfer (also a
// time-out) writes "Error: [code] - text" and ends the process with status 255.
//
// Settings (ArchiveSettings, given by main through setSettings): the archive's
// address (SMILPLAY_ARCHIVE), the connect and the whole query's time-outs, the
// largest answer (a larger one fails as code 63), the answer cache (a
// directory: every 2xx answer is kept there and stands in when a later
// transfer of the same query to the same archive fails; a query without a
// usable kept answer then gives no items, with a line, and the process plays
// on) and, per query element, the records followed and the pictures made.
// File names from an answer must be plain names inside the thumbnails
// directory; others give no picture and a line.
// Threads: one query at a time: whoever expands a document's archive markup
// holds expansionMutex() for the whole expansion (the result file is shared).
// Presentations are loaded on the player's loading thread; the first one, the
// tests and the tools load on the main thread.
#pragma once

#include <atomic>
#include <csignal>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include <osg/Referenced>

#include "base/settings.h"

class TiXmlNode;

class SmilNet : public osg::Referenced {
public:
    // Replacement list: image file name (with ".jpg") -> detached `seq` copy of
    // a `replaceMedia` element.
    typedef std::map<std::string, TiXmlNode*> rList;

    static void makeQuery(std::string queryStr);
    static void readTmp(TiXmlNode* node);
    static void getImageMeta(TiXmlNode* imgNode);
    static float createImageNodes(TiXmlNode* queryNode, rList l, TiXmlNode* seqNode);
    static float createImageNode(TiXmlNode* resNode, TiXmlNode* queryNode, std::string defRegion, float imageDur,
                                 rList replaceList, TiXmlNode* seqNode);
    static void createNoteNode(TiXmlNode* imgNode, TiXmlNode* parNode, float imageDur, std::string imgDate,
                               std::string imgDateExt);

    // Test and fuzzing hook: when set, makeQuery hands the query text to this
    // function and stores what it returns as the answer, instead of using the
    // network. Pass an empty function to go back to HTTP.
    typedef std::function<std::string(const std::string& queryStr)> Transport;
    static void setTransport(Transport transport);

    // The client's settings: ArchiveSettings' defaults until main sets them,
    // once at start, before the first query.
    static void setSettings(const ArchiveSettings& settings);
    static const ArchiveSettings& settings();

    // The player's stop flag (set by a stop signal): a transfer under way
    // gives up within about a second once it is non-zero, and the query then
    // gives no items, with the line "archive query given up: the player is
    // stopping", instead of waiting out its time-out or ending the process.
    // Null: none.
    static void setStopFlag(const volatile std::sig_atomic_t* flag);

    // A give-up flag of the calling thread only (the loading thread sets its
    // job's): once *flag is true, a transfer under way gives up within about
    // a second and every later query of the thread sends nothing; those
    // queries give no items (the load they belong to is no longer wanted, so
    // its lines are never shown). Null: none. Not owned.
    static void setCancelFlag(const std::atomic<bool>* flag);

    // Held for a whole expansion of a document's archive markup (a query's
    // answer goes through the one result file).
    static std::mutex& expansionMutex();

    // Wall-clock time of the archive's last answer, in milliseconds since
    // 1970; 0 before the first. Any thread may read it.
    static long long lastAnswerTime();

protected:
    ~SmilNet() override;
};
