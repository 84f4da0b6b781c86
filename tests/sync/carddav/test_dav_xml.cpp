// The multistatus reader refuses any reply it cannot read whole.

#include "sync/carddav/DavXml.h"

#include <gtest/gtest.h>

using namespace nimbrel::carddav;

TEST(DavXml, ReadsHrefsStatusesAndTokenOfASyncReport)
{
    // The first response reports its statuses per propstat, one 200 and one 404; the second has no
    // propstat and carries its 404 directly under the response. The reader has to take both shapes
    // in the same reply.
    const QByteArray body = R"(<?xml version="1.0"?>
<d:multistatus xmlns:d="DAV:">
 <d:response><d:href>/alice/c/a.vcf</d:href>
  <d:propstat><d:prop><d:getetag>"e1"</d:getetag></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>
  <d:propstat><d:prop><d:displayname/></d:prop><d:status>HTTP/1.1 404 Not Found</d:status></d:propstat>
 </d:response>
 <d:response><d:href>/alice/c/gone.vcf</d:href><d:status>HTTP/1.1 404 Not Found</d:status></d:response>
 <d:sync-token>http://x/sync/7</d:sync-token>
</d:multistatus>)";
    const auto ms = ParseMultistatus(body);
    ASSERT_TRUE(ms);
    ASSERT_EQ(ms->items.size(), 2u);
    // An ASSERT, because the next line dereferences what Find returns and would go through null if
    // the property were missing.
    ASSERT_TRUE(ms->items[0].Find(u"getetag"));
    EXPECT_EQ(ms->items[0].Find(u"getetag")->text, "\"e1\"");
    EXPECT_FALSE(ms->items[0].Find(u"displayname")); // only properties of a 2xx propstat
    EXPECT_EQ(ms->items[1].status, 404);
    EXPECT_EQ(ms->syncToken, "http://x/sync/7");
}

TEST(DavXml, RefusesWhatIsNotAWholeMultistatus)
{
    // The second case is well-formed XML with the wrong root. The last has every right local name
    // but no namespace, so a reader comparing local names alone would accept it.
    const QByteArray cases[] = {
        "",
        "<html>error</html>",
        R"(<d:multistatus xmlns:d="DAV:"><d:response><d:href>/a</d:href>)", // cut off
        R"(<d:multistatus xmlns:d="DAV:"><d:response><d:propstat/></d:response></d:multistatus>)", // no href
        R"(<multistatus><response><href>/a</href></response></multistatus>)", // not in DAV:
    };
    for (const QByteArray& body : cases)
        EXPECT_FALSE(ParseMultistatus(body)) << body.constData();
}
