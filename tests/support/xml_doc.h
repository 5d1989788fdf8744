// An XML parser over an in-memory text, for record readers under test.
#pragma once

#include <string>
#include <utility>

#include "lib/xml/miofile.h"
#include "lib/xml/parse.h"

struct XML_DOC {
    std::string text;
    korvi::MIOFILE mf;
    korvi::XML_PARSER xp;
    // With after_first_tag, the parser stands after the first start tag, where a record's
    // reader is called.
    explicit XML_DOC(std::string t, bool after_first_tag = true) : text(std::move(t)), xp(&mf) {
        mf.init_buf_read(text.c_str());
        if (after_first_tag) xp.get_tag();
    }
    XML_DOC(const XML_DOC&) = delete;
    XML_DOC& operator=(const XML_DOC&) = delete;
};
