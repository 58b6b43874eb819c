#!/usr/bin/env tclsh
# kel-doc.tcl -- Renders kel's manual pages, written once in doctools
# (doc/man/*.man), to nroff and HTML through tcllib's doctools, and to the
# Markdown of doc/reference.md with a renderer of its own; and reads the
# examples out of the pages for the test that runs them.
#
#   tclsh kel-doc.tcl check                         exit 0 when doctools loads
#   tclsh kel-doc.tcl nroff    outdir page.man ...  outdir/<page>.n
#   tclsh kel-doc.tcl html     outdir page.man ...  outdir/<page>.html
#   tclsh kel-doc.tcl markdown outfile page.man ... the reference
#
# tcllib's own Markdown engine writes a manual page (NAME, SYNOPSIS, a table
# of contents, every punctuation mark escaped); the reference reads as a
# document instead, with tables, so it is rendered here. The renderer
# knows the subset of doctools the pages use:
#   [section], [para], [example_begin]/[example_end], [list_begin
#   definitions] with [call] (a subcommand's syntax) or [def] (a table
#   row), [list_begin itemized] with [item], and inline [const], [emph],
#   [strong], [uri], [cmd], [method], [arg], [option], [opt], [lb], [rb],
#   [vset].
# and these comments, which doctools itself ignores:
#   [comment {reference: N heading}]  the page is the Nth part of the
#       reference, under "## heading"; placed after some text of the
#       description, that text comes before the heading (the first page's
#       opening paragraph opens the document)
#   [comment {reference: page heading}]  where the "## heading" goes
#   [comment {columns: A | B | C}]  the next definitions list is a table
#       with these column headings; in a row, [para] starts the next cell
#   [comment {example: illustrative}]  the next example is not run by the
#       example test (it shows a form, not a session)
#   [comment {examples: carried}]  the examples of this section run again,
#       as a fixture, before those of every later section of the page
#
# Examples are sessions: a line "% command" (continued while the command is
# incomplete) followed by what it prints and returns.

namespace eval ::keldoc {
    # The package version, from the one place it is written: the project
    # version of CMakeLists.txt. Every page reads it as [vset VERSION], and
    # the library's name as [vset LIBRARY].
    variable root [file dirname [file dirname [file dirname [file normalize [info script]]]]]
}

proc ::keldoc::version {} {
    variable root
    set f [open [file join $root CMakeLists.txt]]
    set text [read $f]
    close $f
    if {![regexp {project\(kel VERSION ([0-9.]+)} $text -> version]} {
        error "no project version in [file join $root CMakeLists.txt]"
    }
    return $version
}

# A page's source, after the settings of the version variables.
proc ::keldoc::pageSource {file} {
    set f [open $file]
    fconfigure $f -encoding utf-8
    set source [read $f]
    close $f
    set version [version]
    return "\[vset VERSION $version\]\[vset LIBRARY kel[string map {. {}} $version]\]$source"
}

# The pages' text with the markup evaluated into a token list: {text s}
# and {mark name args} pairs, in order.
proc ::keldoc::tokens {file} {
    set source [pageSource $file]
    set child [interp create -safe]
    try {
        $child eval {
            # Structural commands become marks \x01name\x1farg...\x02.
            proc mark {name args} {
                return "\x01[join [list $name {*}$args] \x1f]\x02"
            }
            foreach name {
                manpage_begin moddesc titledesc require description para
                section subsection list_begin list_end call def item
                example_begin example_end comment copyright see_also keywords
                manpage_end
            } {
                interp alias {} $name {} mark $name
            }
            proc code {text} {
                set fence `
                while {[string first $fence $text] >= 0} {append fence `}
                set pad [expr {[string match "`*" $text] || [string match "*`" $text] ? " " : ""}]
                return "$fence$pad$text$pad$fence"
            }
            proc const {text} {code $text}
            proc emph {text} {return "*$text*"}
            proc strong {text} {return "**$text**"}
            proc uri {url {label ""}} {
                if {$label eq ""} {set label $url}
                return "\[$label\]($url)"
            }
            proc cmd {text} {return $text}
            proc method {text} {return $text}
            proc arg {text} {return $text}
            proc option {text} {return $text}
            proc opt {text} {return "?$text?"}
            proc lb {} {return "\["}
            proc rb {} {return "\]"}
            proc vset {name args} {
                if {[llength $args]} {set ::vset($name) [lindex $args 0]}
                return [expr {[llength $args] ? "" : $::vset($name)}]
            }
        }
        set expanded [$child eval [list subst -novariables -nobackslashes $source]]
    } finally {
        interp delete $child
    }
    set tokens {}
    foreach {all text mark} [regexp -all -inline {([^\x01]*)(?:\x01([^\x02]*)\x02)?} $expanded] {
        if {$text ne ""} {
            lappend tokens text $text
        }
        if {$mark ne ""} {
            set parts [split $mark \x1f]
            lappend tokens mark $parts
        }
    }
    return $tokens
}

# The "reference: N heading" of a page: {N heading}, or {} when it has none.
proc ::keldoc::placement {tokens} {
    foreach {kind data} $tokens {
        if {$kind eq "mark" && [lindex $data 0] eq "comment" &&
            [regexp {^reference: (\d+) (.+)$} [lindex $data 1] -> order heading]} {
            return [list $order $heading]
        }
    }
    return {}
}

# ---------------------------------------------------------------------
# Markdown
# ---------------------------------------------------------------------

# The reference: the pages in the order of their "reference:" comments.
proc ::keldoc::markdown {files} {
    set pages {}
    foreach file $files {
        set tokens [tokens $file]
        set place [placement $tokens]
        if {$place eq ""} {
            error "$file has no \[comment {reference: N heading}\]"
        }
        lappend pages [list {*}$place $file $tokens]
    }
    set out [list "<!-- Generated from doc/man/*.man by doc/tools/kel-doc.tcl (make doc):\
                   edit the manual pages, not this file. -->" "# kel reference" ""]
    foreach page [lsort -integer -index 0 $pages] {
        lassign $page order heading file tokens
        lappend out {*}[pageMarkdown $heading $tokens]
    }
    # One blank line at the end.
    while {[lindex $out end] eq ""} {
        set out [lrange $out 0 end-1]
    }
    return "[join $out \n]\n"
}

# The lines of one page: text is kept line by line as written.
proc ::keldoc::pageMarkdown {heading tokens} {
    variable md
    array unset md
    set md(out) {}
    set md(para) {}
    set md(lists) {}   ;# stack of {type rows}, rows being {term cells...} or {item lines}
    set md(mode) text
    set md(example) ""
    set md(columns) {}
    set md(headed) 0
    set md(started) 0
    # The heading goes where the page marks it, else at its description.
    set marked 0
    foreach {kind data} $tokens {
        if {$kind eq "mark" && $data eq {comment {reference: page heading}}} {set marked 1}
    }
    foreach {kind data} $tokens {
        if {$kind eq "text"} {
            mdText $data
            continue
        }
        set args [lassign $data name]
        switch -- $name {
            description {
                set md(started) 1
                if {!$marked} {mdHeading $heading}
            }
            comment {
                set text [lindex $args 0]
                if {$text eq "reference: page heading"} {
                    mdFlush
                    mdHeading $heading
                } elseif {[regexp {^columns: (.*)$} $text -> columns]} {
                    set md(columns) [lmap c [split $columns |] {string trim $c}]
                }
            }
            para {mdPara}
            section - subsection {
                mdFlush
                set level [expr {$name eq "section" ? "###" : "####"}]
                lappend md(out) "$level [lindex $args 0]" ""
            }
            list_begin {
                mdFlush
                set type [lindex $args 0]
                if {$type eq "definitions" && [llength $md(columns)]} {
                    set type table
                }
                lappend md(lists) [list $type $md(columns) {}]
                set md(columns) {}
            }
            call {mdRow call [join $args " "]}
            def {mdRow def [lindex $args 0]}
            item {mdRow item ""}
            list_end {mdListEnd}
            example_begin {
                mdFlush
                set md(mode) example
                set md(example) ""
            }
            example_end {
                set md(mode) text
                set text [string trimright [regsub {^[ \t]*\n} $md(example) ""] "\n "]
                foreach line [split $text \n] {
                    if {$line eq ""} {
                        lappend md(out) ""
                    } else {
                        lappend md(out) "    $line"
                    }
                }
                lappend md(out) ""
            }
            default {}
        }
    }
    mdFlush
    return $md(out)
}

proc ::keldoc::mdHeading {heading} {
    variable md
    if {!$md(headed)} {
        lappend md(out) "## $heading" ""
        set md(headed) 1
    }
}

# Running text: whole lines go to the open list row, else the paragraph.
proc ::keldoc::mdText {text} {
    variable md
    if {$md(mode) eq "example"} {
        append md(example) $text
        return
    }
    if {!$md(started)} return
    foreach line [split $text \n] {
        set line [string trim $line]
        if {$line eq ""} continue
        if {[llength $md(lists)]} {
            mdListAppend $line
        } else {
            lappend md(para) $line
        }
    }
}

proc ::keldoc::mdPara {} {
    variable md
    if {[llength $md(lists)]} {
        # In a table row a paragraph starts the next cell.
        set top [lindex $md(lists) end]
        lassign $top type columns rows
        if {$type eq "table" && [llength $rows]} {
            set row [lindex $rows end]
            lappend row {}
            lset rows end $row
            lset md(lists) end [list $type $columns $rows]
        }
        return
    }
    mdFlush
}

proc ::keldoc::mdFlush {} {
    variable md
    if {[llength $md(para)]} {
        lappend md(out) {*}$md(para) ""
        set md(para) {}
    }
}

# A new row of the open list: a call, a table row or an item.
proc ::keldoc::mdRow {kind text} {
    variable md
    lassign [lindex $md(lists) end] type columns rows
    switch -- $kind {
        call {lappend rows [list $text]}
        def {lappend rows [list $text {}]}
        item {lappend rows [list {}]}
    }
    lset md(lists) end [list $type $columns $rows]
}

proc ::keldoc::mdListAppend {line} {
    variable md
    lassign [lindex $md(lists) end] type columns rows
    if {![llength $rows]} {
        error "text before the first row of a $type list: $line"
    }
    set row [lindex $rows end]
    set cell [lindex $row end]
    lappend cell $line
    lset row end $cell
    lset rows end $row
    lset md(lists) end [list $type $columns $rows]
}

proc ::keldoc::mdListEnd {} {
    variable md
    lassign [lindex $md(lists) end] type columns rows
    set md(lists) [lrange $md(lists) 0 end-1]
    switch -- $type {
        definitions {
            # A subcommand's syntax: one code line per call.
            foreach row $rows {
                lappend md(out) "    [lindex $row 0]"
            }
        }
        table {
            lappend md(out) "| [join $columns { | }] |" \
                "|[string repeat ---| [llength $columns]]"
            foreach row $rows {
                set cells [list [lindex $row 0]]
                foreach cell [lrange $row 1 end] {
                    lappend cells [join $cell " "]
                }
                lappend md(out) "| [join [lmap c $cells {string map {| \\|} $c}] { | }] |"
            }
        }
        itemized {
            foreach row $rows {
                set lines [lindex $row 0]
                lappend md(out) "- [lindex $lines 0]"
                foreach line [lrange $lines 1 end] {
                    lappend md(out) "  $line"
                }
            }
        }
    }
    lappend md(out) ""
}

# ---------------------------------------------------------------------
# Examples
# ---------------------------------------------------------------------

# The examples of a page: a list of {section carried examples}, the first
# section being "intro" (the description before the first section). Each
# example is a list of {command expected} sessions; illustrative ones are
# left out.
proc ::keldoc::examples {file} {
    set sections {}
    set section intro
    set carried 0
    set examples {}
    set illustrative 0
    set inExample 0
    set text ""
    foreach {kind data} [tokens $file] {
        if {$kind eq "text"} {
            if {$inExample} {append text $data}
            continue
        }
        set args [lassign $data name]
        switch -- $name {
            section {
                lappend sections [list $section $carried $examples]
                set section [lindex $args 0]
                set carried 0
                set examples {}
            }
            comment {
                switch -- [lindex $args 0] {
                    {example: illustrative} {set illustrative 1}
                    {examples: carried} {set carried 1}
                }
            }
            example_begin {
                set inExample 1
                set text ""
            }
            example_end {
                set inExample 0
                if {!$illustrative} {
                    lappend examples {*}[sessions $text]
                }
                set illustrative 0
            }
        }
    }
    lappend sections [list $section $carried $examples]
    return $sections
}

# Splits an example's text into {command expected} pairs.
proc ::keldoc::sessions {text} {
    set result {}
    set command ""
    set expected {}
    set inCommand 0
    foreach line [split [string trim $text \n] \n] {
        if {[string match "% *" $line]} {
            if {$command ne ""} {
                lappend result [list $command [join $expected \n]]
            }
            set command [string range $line 2 end]
            set expected {}
            set inCommand 1
        } elseif {$command eq ""} {
            error "example text before its first command: $line"
        } elseif {$inCommand && ![info complete $command]} {
            # Continuation lines are indented by two more blanks.
            append command \n [regsub {^  } $line ""]
        } else {
            set inCommand 0
            lappend expected $line
        }
    }
    if {$command ne ""} {
        lappend result [list $command [join $expected \n]]
    }
    return $result
}

# ---------------------------------------------------------------------
# nroff and HTML through doctools
# ---------------------------------------------------------------------

# The pages' headers as doctools reads them: a dict from each page's name
# to a dict of its desc (title line), keywords and seealso.
proc ::keldoc::headers {files} {
    package require doctools
    set out {}
    foreach file $files {
        ::doctools::new ::keldoc::lister -format list -file $file
        try {
            set header [lindex [::keldoc::lister format [pageSource $file]] 1]
        } finally {
            ::keldoc::lister destroy
        }
        dict set out [dict get $header title] [dict filter $header key desc keywords seealso]
    }
    return $out
}

# The anchor that doctools' HTML keyword index gives a keyword.
proc ::keldoc::keywordAnchor {keyword} {
    regsub -all {__+} [regsub -all {[^a-zA-Z0-9]} [string tolower $keyword] _] _
}

# Renders the pages to outdir/<page>.extension. HTML pages link to one
# another (a command named as a page, every "see also" entry, every
# keyword) and to the index above them, and HTML adds index.html (every page, with its title line) and
# keywords.html (every keyword and its pages), through doctools' contents
# and index formats.
proc ::keldoc::render {format outdir extension files} {
    package require doctools
    file mkdir $outdir
    set xref {}
    if {$format eq "html"} {
        set headers [headers $files]
        dict for {name header} $headers {
            lappend xref [list sa,$name $name.html {}]
            foreach keyword [dict get $header keywords] {
                lappend xref [list kw,$keyword keywords.html [keywordAnchor $keyword]]
            }
        }
    }
    foreach file $files {
        set source [pageSource $file]
        set name [file rootname [file tail $file]]
        ::doctools::new ::keldoc::formatter -format $format -file $name.$extension
        try {
            if {$format eq "html"} {
                ::keldoc::formatter setparam xref $xref
                ::keldoc::formatter setparam header \
                    {<p><a href="index.html">kel manual pages</a> &middot; <a href="keywords.html">keyword index</a></p>}
            }
            set text [::keldoc::formatter format $source]
            set warnings [::keldoc::formatter warnings]
        } finally {
            ::keldoc::formatter destroy
        }
        if {[llength $warnings]} {
            error "$file: [join $warnings \n]"
        }
        writeFile [file join $outdir $name.$extension] $text
    }
    if {$format eq "html"} {
        writeFile [file join $outdir index.html] [htmlContents $headers [pageOrder $files]]
        writeFile [file join $outdir keywords.html] [htmlKeywords $headers]
    }
}

proc ::keldoc::writeFile {path text} {
    set out [open $path w]
    fconfigure $out -encoding utf-8
    puts -nonewline $out $text
    close $out
}

# index.html: the pages in the order given, each with its title line, then
# the keyword index.
proc ::keldoc::htmlContents {headers order} {
    package require doctools::toc 1
    set doc "\[[list toc_begin "kel [version]" "The manual pages"]\]\n"
    foreach name $order {
        append doc "\[[list item $name.html "${name}(n)" [dict get $headers $name desc]]\]\n"
    }
    append doc "\[[list item keywords.html "Keyword index" \
                    "Every keyword and the pages it is found on"]\]\n"
    append doc "\[toc_end\]\n"
    ::doctools::toc::new ::keldoc::toc -format html
    try {
        return [::keldoc::toc format $doc]
    } finally {
        ::keldoc::toc destroy
    }
}

# keywords.html: every keyword of the pages, with links to its pages.
proc ::keldoc::htmlKeywords {headers} {
    package require doctools::idx 1
    set pages {}
    dict for {name header} $headers {
        foreach keyword [dict get $header keywords] {
            dict lappend pages $keyword $name
        }
    }
    set doc "\[[list index_begin "kel [version]" "Keyword index"]\]\n"
    foreach keyword [lsort -dictionary [dict keys $pages]] {
        append doc "\[[list key $keyword]\]\n"
        foreach name [lsort [dict get $pages $keyword]] {
            append doc "\[[list manpage $name.html "${name}(n)"]\]\n"
        }
    }
    append doc "\[index_end\]\n"
    ::doctools::idx::new ::keldoc::idx -format html
    try {
        return [::keldoc::idx format $doc]
    } finally {
        ::keldoc::idx destroy
    }
}

# The page names of files in the order a reader takes them: the
# introduction (a page named *_intro) first, then the order of the
# reference.
proc ::keldoc::pageOrder {files} {
    set pages {}
    foreach file $files {
        set place [placement [tokens $file]]
        set order [expr {[llength $place] ? [lindex $place 0] : 1000}]
        set name [file rootname [file tail $file]]
        if {[string match *_intro $name]} {set order -1}
        lappend pages [list $order $name]
    }
    lmap page [lsort -integer -index 0 [lsort -index 1 $pages]] {lindex $page 1}
}

proc ::keldoc::main {argv} {
    set files [lassign $argv mode target]
    switch -- $mode {
        check {
            package require doctools
        }
        nroff {render nroff $target n $files}
        html {render html $target html $files}
        markdown {
            set text [markdown $files]
            file mkdir [file dirname $target]
            set out [open $target w]
            fconfigure $out -encoding utf-8
            puts -nonewline $out $text
            close $out
        }
        default {
            puts stderr "usage: kel-doc.tcl check | nroff|html outdir page.man ... |\
                         markdown outfile page.man ..."
            exit 2
        }
    }
}

if {[info exists ::argv0] && [file normalize $::argv0] eq [file normalize [info script]]} {
    ::keldoc::main $::argv
}
