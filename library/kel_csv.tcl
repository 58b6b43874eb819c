# kel_csv.tcl -- ::kel::csv: relations read from and written to CSV files
# through tcllib's csv package.
#
#   ::kel::csv read ?-header bool? ?-separator char? heading channelOrFile
#   ::kel::csv write ?-header bool? ?-separator char? relation channelOrFile
#
# Records are split by csv::split in its -alternate mode, where a quoted
# field may hold separators, doubled quotes and newlines and "" is an
# empty field; csv::join writes them so.

package require Tcl 8.6-
package require kel
package require csv
source [file join [file dirname [info script]] kel_rows.tcl]

namespace eval ::kel::csv {
    namespace export read write
    namespace ensemble create
}

# The options (a dict) and the other arguments of a subcommand, or Tcl's
# wrong-args or bad-option error.
proc ::kel::csv::Options {subcommand argv usage} {
    set options {-header 1 -separator ,}
    set count [llength $argv]
    if {$count < 2 || $count % 2} {
        return -code error -level 2 -errorcode {TCL WRONGARGS} \
            "wrong # args: should be \"::kel::csv $subcommand $usage\""
    }
    foreach {option value} [lrange $argv 0 end-2] {
        set option [::tcl::prefix match -message option {-header -separator} $option]
        dict set options $option $value
    }
    if {![string is boolean -strict [dict get $options -header]]} {
        return -code error -level 2 -errorcode [list TCL VALUE BOOLEAN] \
            "expected boolean value but got \"[dict get $options -header]\""
    }
    set separator [dict get $options -separator]
    if {[string length $separator] != 1 || $separator eq "\""} {
        return -code error -level 2 -errorcode [list KEL csv $subcommand FORMAT_ERR $separator] \
            "bad value format, \"$separator\": the separator is one character, not a quote"
    }
    return [list $options {*}[lrange $argv end-1 end]]
}

# An open channel's name itself, or a channel opened on the file (UTF-8),
# and whether the caller closes it.
proc ::kel::csv::Open {target mode} {
    if {$target in [chan names]} {
        return [list $target 0]
    }
    set chan [open $target $mode]
    # Lines end at LF alone, so that a CR inside a quoted field stays; the
    # CR of a CRLF record end is dropped by the reader.
    chan configure $chan -encoding utf-8 -translation lf
    return [list $chan 1]
}

# The next non-blank record of chan as a list of fields, or 0 at the end.
proc ::kel::csv::Record {chan separator rowNumber recordVar} {
    upvar 1 $recordVar record
    while {[gets $chan line] >= 0} {
        while {![::csv::iscomplete $line]} {
            if {[gets $chan more] < 0} {
                ::kel::rows::fail csv read FORMAT_ERR $line \
                    "row $rowNumber ends inside a quoted field"
            }
            append line \n $more
        }
        if {[string index $line end] eq "\r"} {
            set line [string range $line 0 end-1]
        }
        if {$line ne ""} {
            set record [::csv::split -alternate $line $separator]
            return 1
        }
    }
    return 0
}

proc ::kel::csv::read {args} {
    lassign [Options read $args "?-header bool? ?-separator char? heading channelOrFile"] \
        options heading target
    set pairs [::kel::rows::headingPairs csv read $heading]
    if {[llength $pairs] == 0} {
        ::kel::rows::fail csv read WRONG_NUM_ATTRS $heading "CSV needs at least one column"
    }
    set separator [dict get $options -separator]
    lassign [Open $target r] chan mustClose
    try {
        set columns $pairs
        set firstRow 1
        if {[dict get $options -header]} {
            if {![Record $chan $separator 1 names]} {
                return [::kel::relation emptyof [::kel::relation create $pairs]]
            }
            set columns [Columns $pairs $names]
            set firstRow 2
        }
        # The records of the file, each split by csv::split; a line with a
        # quote may open a field that goes on over the next lines.
        set rows {}
        set rowNumber $firstRow
        while {[gets $chan line] >= 0} {
            if {[string first \" $line] >= 0} {
                while {![::csv::iscomplete $line]} {
                    if {[gets $chan more] < 0} {
                        ::kel::rows::fail csv read FORMAT_ERR $line \
                            "row [expr {$firstRow + [llength $rows]}] ends inside a quoted field"
                    }
                    append line \n $more
                }
            }
            if {[string index $line end] eq "\r"} {
                set line [string range $line 0 end-1]
            }
            if {$line ne ""} {
                lappend rows [::csv::split -alternate $line $separator]
            }
        }
    } finally {
        if {$mustClose} {close $chan}
    }
    set relation [::kel::rows::fromValueLists csv read $columns $rows $firstRow]
    if {$columns ne $pairs} {
        set relation [::kel::relation project $relation {*}[dict keys $pairs]]
    }
    return $relation
}

# The name-type pairs in the order of the header's names, or an error when
# the header does not name every attribute exactly once.
proc ::kel::csv::Columns {pairs names} {
    set columns {}
    foreach name $names {
        if {![dict exists $pairs $name]} {
            ::kel::rows::fail csv read UNKNOWN_ATTR $name "row 1, the header"
        }
        if {[dict exists $columns $name]} {
            ::kel::rows::fail csv read DUPLICATE_ATTR $name "row 1, the header"
        }
        dict set columns $name [dict get $pairs $name]
    }
    foreach name [dict keys $pairs] {
        if {![dict exists $columns $name]} {
            ::kel::rows::fail csv read WRONG_NUM_ATTRS $names \
                "row 1, the header, has no column \"$name\""
        }
    }
    return $columns
}

proc ::kel::csv::write {args} {
    lassign [Options write $args "?-header bool? ?-separator char? relation channelOrFile"] \
        options relation target
    set names [::kel::relation attributes $relation]
    set body [::kel::relation body $relation]
    if {[llength $names] == 0} {
        ::kel::rows::fail csv write WRONG_NUM_ATTRS {} "CSV needs at least one column"
    }
    set separator [dict get $options -separator]
    lassign [Open $target w] chan mustClose
    try {
        if {[dict get $options -header]} {
            chan puts $chan [::csv::join $names $separator]
        }
        foreach tuple $body {
            set values {}
            foreach name $names {
                lappend values [dict get $tuple $name]
            }
            set line [::csv::join $values $separator]
            # A lone empty field is written quoted: blank lines are skipped.
            if {$line eq ""} {set line {""}}
            chan puts $chan $line
        }
    } finally {
        if {$mustClose} {close $chan}
    }
    return [llength $body]
}

package provide kel::csv [package provide kel]
