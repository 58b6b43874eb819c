# kel_json.tcl -- ::kel::json: relations to and from JSON text through
# tcllib's json (json::json2dict) and json::write packages.
#
#   ::kel::json read heading jsonText
#   ::kel::json write ?-indented bool? relation
#
# A relation is an array of objects, one per tuple with one member per
# attribute; a Relation-valued attribute is such an array again and a
# Tuple-valued one an object. Numbers (int, long, wideInt, double) are
# written unquoted in their canonical form, booleans as true and false,
# every other type as a string.

package require Tcl 8.6-
package require kel
package require json
package require json::write
source [file join [file dirname [info script]] kel_rows.tcl]

namespace eval ::kel::json {
    namespace export read write
    namespace ensemble create
}

proc ::kel::json::read {args} {
    if {[llength $args] != 2} {
        return -code error -errorcode {TCL WRONGARGS} \
            "wrong # args: should be \"::kel::json read heading jsonText\""
    }
    lassign $args heading text
    set pairs [::kel::rows::headingPairs json read $heading]
    # json2dict gives an array and an object alike as a Tcl list: only the
    # text tells them apart.
    if {![regexp {^[ \t\r\n]*\[} $text]} {
        ::kel::rows::fail json read FORMAT_ERR [string range $text 0 39] \
            "a relation is a JSON array of objects"
    }
    set rows [::json::json2dict $text]
    return [::kel::rows::fromDicts json read $pairs $rows 1]
}

proc ::kel::json::write {args} {
    set indented 0
    if {[llength $args] == 3} {
        ::tcl::prefix match -message option {-indented} [lindex $args 0]
        set indented [lindex $args 1]
        if {![string is boolean -strict $indented]} {
            return -code error -errorcode [list TCL VALUE BOOLEAN] \
                "expected boolean value but got \"$indented\""
        }
    } elseif {[llength $args] != 1} {
        return -code error -errorcode {TCL WRONGARGS} \
            "wrong # args: should be \"::kel::json write ?-indented bool? relation\""
    }
    set relation [lindex $args end]
    set pairs [::kel::relation heading $relation]
    set body [::kel::relation body $relation]
    # json::write's layout is global: set it for this text only.
    set wasIndented [::json::write indented]
    set wasAligned [::json::write aligned]
    ::json::write indented $indented
    ::json::write aligned 0
    try {
        set objects {}
        set row 0
        foreach tuple $body {
            lappend objects [Object $pairs $tuple [incr row]]
        }
        return [::json::write array {*}$objects]
    } finally {
        ::json::write indented $wasIndented
        ::json::write aligned $wasAligned
    }
}

# The JSON object of one tuple (a name-value list over pairs); row names
# the top-level tuple in errors.
proc ::kel::json::Object {pairs tuple row} {
    set members {}
    foreach {name type} $pairs {
        lappend members $name [Value $type [dict get $tuple $name] $row $name]
    }
    return [::json::write object {*}$members]
}

proc ::kel::json::Value {type value row name} {
    switch -exact -- [lindex $type 0] {
        int - long - wideInt {
            return [expr {$value + 0}]
        }
        double {
            set number [expr {double($value)}]
            # Inf and NaN have no JSON spelling.
            if {![regexp {^-?[0-9]+(\.[0-9]+)?(e[-+]?[0-9]+)?$} $number]} {
                ::kel::rows::fail json write BAD_VALUE $value \
                    "[::kel::rows::where $row $name $type] (not a JSON number)" $name
            }
            return $number
        }
        boolean {
            return [expr {$value ? "true" : "false"}]
        }
        Tuple {
            return [Object [lindex $type 1] $value $row]
        }
        Relation {
            set objects {}
            foreach tuple $value {
                lappend objects [Object [lindex $type 1] $tuple $row]
            }
            return [::json::write array {*}$objects]
        }
        default {
            return [::json::write string $value]
        }
    }
}

package provide kel::json [package provide kel]
