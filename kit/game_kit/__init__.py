"""The studio's side of the kit's crash reports, as modules the kit's
commands share: function names made comparable across builds (names), the
grouping of reports into bugs with their figures (triage), the cache of read
reports (cache) and the HTML page (page)."""
