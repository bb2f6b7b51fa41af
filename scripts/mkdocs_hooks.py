"""The documentation site's file set, for mkdocs: the README, CONTRIBUTING.md, the pages of docs/
and the other folders' READMEs, each at its path in the repository, with every file they link to.
A link works in the site exactly when it works in a checkout, and mkdocs warns of every other one;
a link to a heading that is not there is warned of too, and so is a page left out of the nav."""

import logging
import os
import re
from html.parser import HTMLParser
from urllib.parse import unquote, urlsplit

from mkdocs.structure.files import File, Files

log = logging.getLogger("mkdocs.hooks.repository_files")

PAGES = ("README.md", "CONTRIBUTING.md", "analysis/README.md", "bench/README.md", "config/README.md")
LINK = re.compile(r"\]\(([^()\s]+)\)")
ROOT = None
ANCHORS = {}  # a page's site path: the ids of its headings
LINKS = []  # (page, target page, fragment) of every link with a fragment


def _markdown_pages(root, docs_dir):
    pages = [p for p in PAGES if os.path.isfile(os.path.join(root, p))]
    for folder, _, names in os.walk(docs_dir):
        pages += sorted(os.path.relpath(os.path.join(folder, n), root) for n in names if n.endswith(".md"))
    return pages


def _linked_files(root, page):
    """The files of the repository that the Markdown page `page` links to."""
    with open(os.path.join(root, page), encoding="utf-8") as f:
        text = f.read()
    for target in LINK.findall(text):
        parts = urlsplit(target)
        if parts.scheme or parts.netloc or not parts.path or parts.path.startswith("/"):
            continue
        path = os.path.normpath(os.path.join(os.path.dirname(page), unquote(parts.path)))
        if not path.startswith("..") and os.path.isfile(os.path.join(root, path)):
            yield path


def on_files(files, config):
    global ROOT
    ROOT = os.path.dirname(os.path.abspath(config["config_file_path"]))
    docs = os.path.abspath(config["docs_dir"])
    wanted = _markdown_pages(ROOT, docs)
    for page in list(wanted):
        wanted += [p for p in _linked_files(ROOT, page) if p not in wanted]
    # The theme's own files (css, js, fonts) come from the theme folder; the pages from the tree.
    kept = [f for f in files if os.path.commonpath([f.abs_src_path, docs]) != docs]
    ours = [File(p, ROOT, config["site_dir"], config["use_directory_urls"]) for p in wanted]
    return Files(kept + ours)


def on_nav(nav, config, files):
    listed = {page.file.src_uri for page in nav.pages}
    for file in files.documentation_pages():
        if file.src_uri not in listed:
            log.warning(f"Documentation file '{file.src_uri}' is not in the nav of mkdocs.yml.")
    return nav


class _Anchors(HTMLParser):
    def __init__(self):
        super().__init__()
        self.ids, self.hrefs = set(), []

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if attrs.get("id"):
            self.ids.add(attrs["id"])
        if tag == "a" and attrs.get("href"):
            self.hrefs.append(attrs["href"])


def on_page_content(html, page, config, files):
    parsed = _Anchors()
    parsed.feed(html)
    here = page.file.dest_uri
    ANCHORS[here] = parsed.ids
    for href in parsed.hrefs:
        parts = urlsplit(href)
        if parts.scheme or parts.netloc or not parts.fragment:
            continue
        target = os.path.normpath(os.path.join(os.path.dirname(here), unquote(parts.path))) if parts.path else here
        LINKS.append((page.file.src_uri, target.replace(os.sep, "/"), parts.fragment))
    return html


def on_post_build(config):
    for source, target, fragment in LINKS:
        if target in ANCHORS and fragment not in ANCHORS[target]:
            log.warning(f"Documentation file '{source}' links to '#{fragment}' of '{target}', "
                        "which has no such heading.")
