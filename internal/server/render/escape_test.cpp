/*
 * Checks the escaping helpers against fixed inputs, then runs the template rule over made-up
 * sources and over the embedded templates. The tables hold the exact output, so a change in the
 * form of an escape, such as &#34; to &quot;, fails here even if browsers read both alike.
 */
#include "internal/server/render/escape.hpp"

#include <gtest/gtest.h>

#include "internal/server/render/render.hpp"

namespace varnel::server {
namespace {

TEST(Escape, HtmlAndScriptStrings) {
  EXPECT_EQ(htmlEscape(R"(<a href="x">'&'</a>)"),
            "&lt;a href=&#34;x&#34;&gt;&#39;&amp;&#39;&lt;/a&gt;");
  // One input with its script form and its attribute form; the two differ where the script form
  // still holds a quote. The NUL case passes its length, 5, since a plain literal would end at the
  // NUL.
  struct Case {
    std::string in, js, attr;
  } cases[] = {
      {"plain", "plain", "plain"},
      {"it's", "it\\'s", "it\\&#39;s"},
      {"a\"b", "a\\\"b", "a\\&#34;b"},
      {"back\\slash", "back\\\\slash", "back\\\\slash"},
      {"</script><b>&", "\\u003C/script\\u003E\\u003Cb\\u003E\\u0026",
       "\\u003C/script\\u003E\\u003Cb\\u003E\\u0026"},
      {"line\nend\r\t", "line\\nend\\r\\t", "line\\nend\\r\\t"},
      {"sep\u2028par\u2029", "sep\\u2028par\\u2029", "sep\\u2028par\\u2029"},
      {std::string("nul\0x", 5), "nul\\u0000x", "nul\\u0000x"},
      {"é", "é", "é"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jsStringEscape(c.in), c.js) << c.in;
    EXPECT_EQ(jsAttr(c.in), c.attr) << c.in;
  }
}

TEST(Escape, PathsMayBreakAfterTheirSeparatorsOnly) {
  EXPECT_EQ(htmlPathBreaks("/srv/a<b>/c"), "/<wbr>srv/<wbr>a&lt;b&gt;/<wbr>c");
  EXPECT_EQ(htmlPathBreaks("C:\\data\\in"), "C:\\<wbr>data\\<wbr>in");
  EXPECT_EQ(htmlPathBreaks("name"), "name");
}

TEST(Escape, BytesThatAreNotUtf8ShowAsReplacementCharacters) {
  // 0xC3 opens a two-byte character, but 0x28 cannot continue it, so one U+FFFD replaces 0xC3 and
  // the "(" stays.
  const std::string bad = "caf\xe9 \xff<\xc3\x28>";
  EXPECT_EQ(htmlEscape(bad), "caf\uFFFD \uFFFD&lt;\uFFFD(&gt;");
  EXPECT_EQ(jsStringEscape(bad), "caf\uFFFD \uFFFD\\u003C\uFFFD(\\u003E");
  // The literal is split because \x9f followed by "e" would be read as one longer hex escape.
  EXPECT_EQ(htmlEscape("gr\xc3\xbc\xc3\x9f"
                       "e"),
            "gr\xc3\xbc\xc3\x9f"
            "e");  // valid text is kept
}

TEST(Escape, UnescapedFieldsOnlyForHtmlNames) {
  // html_body fails because the name must end in _html, and blanks around "&" do not hide a tag
  // from the check.
  struct Case {
    std::string source;
    bool ok;
  } cases[] = {
      {"<p>{{name}}</p>", true},   {"<div>{{{help_html}}}</div>", true},
      {"{{& table_html }}", true}, {"<div>{{{name}}}</div>", false},
      {"{{&name}}", false},        {"{{ & name }}", false},
      {"{{{html_body}}}", false},  {"{{=<% %>=}}<%{name}%>", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(bool(checkTemplateEscaping(c.source)), c.ok) << c.source;
}

// Every template we ship keeps the rule; a new {{{x}}} fails here before it reaches a page.
TEST(Escape, ShippedTemplatesInsertOnlyHtmlFieldsUnescaped) {
  const auto& tree = base::embed::templates();
  auto files = tree.list();
  ASSERT_FALSE(files.empty());
  for (auto path : files) {
    auto st = checkTemplateEscaping(*tree.open(path));
    EXPECT_TRUE(st) << path << ": " << st.error().message();
  }
}

}  // namespace
}  // namespace varnel::server
