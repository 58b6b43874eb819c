# kel_rows.tcl -- Rows of values from a file, a JSON text or a query made
# into a relation, and conversion errors that name the row, the column
# and the type. Sourced by kel_csv.tcl, kel_json.tcl and kel_sql.tcl.
#
# The relation is built by one call of relation table (value lists) or
# relation fromdicts (name-value lists), so that the conversions and their
# errors are relation create's. Only when that call fails are the rows
# looked at again, one by one, to say where the fault lies.

package require kel

namespace eval ::kel::rows {}

# The name-type pairs of a relation heading, or an error reported under
# command and subcommand (the words of the bridge) as kel would report it.
proc ::kel::rows::headingPairs {command subcommand heading} {
    if {[catch {::kel::relation heading [::kel::relation create $heading]} pairs]} {
        rethrow $command $subcommand $pairs $::errorCode {}
    }
    return $pairs
}

# Re-raises a kel error under the bridge's command and subcommand words,
# with where (a text such as {row 3, column "Age", type int}) after the
# message. Errors that are not kel's keep their message and errorCode.
proc ::kel::rows::rethrow {command subcommand msg code where} {
    if {[lindex $code 0] eq "KEL" && [llength $code] >= 5} {
        set code [lreplace $code 1 2 $command $subcommand]
    }
    if {$where ne ""} {append msg ": " $where}
    return -code error -errorcode $code $msg
}

# Raises an error of kel's vocabulary: its message for errorName with
# parameter, then where; a refused value's attribute goes before the
# parameter in errorCode, as kel puts it.
proc ::kel::rows::fail {command subcommand errorName parameter where {attribute ""}} {
    set messages {
        BAD_VALUE       {bad value type for value}
        FORMAT_ERR      {bad value format}
        WRONG_NUM_ATTRS {wrong number of attributes specified}
        UNKNOWN_ATTR    {unknown attribute name}
        DUPLICATE_ATTR  {duplicate attribute name}
        DUPLICATE_TUPLE {duplicate tuple}
    }
    set msg "[dict get $messages $errorName], \"$parameter\""
    if {$where ne ""} {append msg ": " $where}
    set code [list KEL $command $subcommand $errorName]
    if {$attribute ne ""} {lappend code $attribute}
    return -code error -errorcode [linsert $code end $parameter] $msg
}

# The relation over pairs (name-type pairs of the heading, in the order of
# the values in each row of rows). Row i of rows is reported as row
# firstRow + i. Fails with the conversion's error and where it lies.
proc ::kel::rows::fromValueLists {command subcommand pairs rows firstRow} {
    if {![catch {::kel::relation table $pairs {*}$rows} relation]} {
        return $relation
    }
    set count [expr {[llength $pairs] / 2}]
    set i 0
    foreach row $rows {
        if {[llength $row] != $count} {
            fail $command $subcommand WRONG_NUM_ATTRS $row \
                "row [expr {$firstRow + $i}] has [llength $row] fields, not $count"
        }
        if {[catch {::kel::relation table $pairs $row}]} {
            foreach {name type} $pairs value $row {
                if {[catch {::kel::relation table [list $name $type] [list $value]} msg]} {
                    rethrow $command $subcommand $msg $::errorCode \
                        [where [expr {$firstRow + $i}] $name $type]
                }
            }
        }
        incr i
    }
    duplicate $command $subcommand $rows $firstRow [list ::kel::relation table $pairs]
}

# The relation over pairs from rows of name-value lists (objects).
proc ::kel::rows::fromDicts {command subcommand pairs rows firstRow} {
    if {![catch {::kel::relation fromdicts $pairs $rows} relation]} {
        return $relation
    }
    set i 0
    foreach row $rows {
        set rowNumber [expr {$firstRow + $i}]
        if {[catch {::kel::relation fromdicts $pairs [list $row]} msg]} {
            set code $::errorCode
            if {[catch {dict size $row}]} {
                rethrow $command $subcommand $msg $code "row $rowNumber"
            }
            foreach name [dict keys $row] {
                if {![dict exists $pairs $name]} {
                    fail $command $subcommand UNKNOWN_ATTR $name "row $rowNumber"
                }
            }
            foreach {name type} $pairs {
                if {![dict exists $row $name]} {
                    fail $command $subcommand WRONG_NUM_ATTRS $row \
                        "row $rowNumber, column \"$name\" missing"
                }
                set value [dict get $row $name]
                if {[catch {::kel::relation table [list $name $type] [list $value]} msg]} {
                    rethrow $command $subcommand $msg $::errorCode [where $rowNumber $name $type]
                }
            }
            rethrow $command $subcommand $msg $code "row $rowNumber"
        }
        incr i
    }
    duplicate $command $subcommand $rows $firstRow \
        [list apply {{pairs args} {::kel::relation fromdicts $pairs $args}} $pairs]
}

proc ::kel::rows::where {row name type} {
    return "row $row, column \"$name\", type $type"
}

# Every row converts alone, so two of them are equal tuples: finds the
# first row that repeats an earlier one (the shortest failing prefix, by
# halving) and the row it repeats, and reports both. build is a command
# prefix taking rows as its arguments.
proc ::kel::rows::duplicate {command subcommand rows firstRow build} {
    set good 0
    set bad [expr {[llength $rows] - 1}]
    while {$good < $bad} {
        set middle [expr {($good + $bad) / 2}]
        if {[catch {{*}$build {*}[lrange $rows 0 $middle]}]} {
            set bad $middle
        } else {
            set good [expr {$middle + 1}]
        }
    }
    set row [lindex $rows $bad]
    for {set j 0} {$j < $bad} {incr j} {
        if {[catch {{*}$build [lindex $rows $j] $row}]} break
    }
    fail $command $subcommand DUPLICATE_TUPLE $row \
        "row [expr {$firstRow + $bad}] repeats row [expr {$firstRow + $j}]"
}
