# kel_sql.tcl -- ::kel::sql: relations from SQLite queries and into SQLite
# tables through SQLite's Tcl binding (a database command made by sqlite3).
#
#   ::kel::sql query db sql ?heading?
#   ::kel::sql insert db table relation
#
# The query runs in the caller's frame, so that its $name, :name and @name
# parameters are the caller's variables. NULL reads as the empty string.

package require Tcl 8.6-
package require kel
package require sqlite3
source [file join [file dirname [info script]] kel_rows.tcl]

namespace eval ::kel::sql {
    namespace export query insert
    namespace ensemble create
    variable depth 0 ;# queries running, for the names of their row arrays
    variable views 0 ;# probe views made, for their names
}

proc ::kel::sql::query {args} {
    if {[llength $args] != 2 && [llength $args] != 3} {
        return -code error -errorcode {TCL WRONGARGS} \
            "wrong # args: should be \"::kel::sql query db sql ?heading?\""
    }
    lassign $args db sql heading
    set haveHeading [expr {[llength $args] == 3}]
    if {$haveHeading} {
        set pairs [::kel::rows::headingPairs sql query $heading]
    }
    set declared [Declared $db $sql]

    # The rows, gathered by a script the binding runs per row into an
    # array of this call's own.
    variable depth
    set id [incr depth]
    set rowArray ::kel::sql::row$id
    set state ::kel::sql::state$id
    set $state [dict create rows {}]
    set nullValue [$db nullvalue]
    $db nullvalue ""
    try {
        uplevel 1 [list $db eval $sql $rowArray [list ::kel::sql::Gather $id]]
        set rows [dict get [set $state] rows]
        if {[dict exists [set $state] columns]} {
            set columns [dict get [set $state] columns]
        } elseif {[dict size $declared]} {
            set columns [dict keys $declared]
        } elseif {$haveHeading} {
            set columns [dict keys $pairs]
        } else {
            set columns {}
        }
    } finally {
        $db nullvalue $nullValue
        unset -nocomplain $rowArray $state
        incr depth -1
    }
    foreach column $columns {
        if {[incr seen($column)] > 1} {
            ::kel::rows::fail sql query DUPLICATE_ATTR $column "two columns of the query"
        }
    }
    if {!$haveHeading} {
        if {![llength $columns]} {
            ::kel::rows::fail sql query WRONG_NUM_ATTRS {} \
                "the query returned no row and cannot be a view: give a heading"
        }
        set pairs {}
        foreach column $columns {
            set type string
            if {[dict exists $declared $column]} {
                set type [TypeOf [dict get $declared $column]]
            }
            lappend pairs $column $type
        }
    }
    # The columns as the heading names them, in the query's order.
    set columnPairs {}
    foreach column $columns {
        if {![dict exists $pairs $column]} {
            ::kel::rows::fail sql query UNKNOWN_ATTR $column "a column of the query"
        }
        lappend columnPairs $column [dict get $pairs $column]
    }
    if {[llength $columnPairs] != [llength $pairs]} {
        ::kel::rows::fail sql query WRONG_NUM_ATTRS $columns \
            "the query's columns are not the heading's attributes"
    }
    set relation [::kel::rows::fromValueLists sql query $columnPairs $rows 1]
    if {$columnPairs ne $pairs} {
        set relation [::kel::relation project $relation {*}[dict keys $pairs]]
    }
    return $relation
}

# Called by the binding for each row of query id (in the caller's frame).
proc ::kel::sql::Gather {id} {
    upvar #0 ::kel::sql::row$id row ::kel::sql::state$id state
    if {![dict exists $state columns]} {
        dict set state columns $row(*)
    }
    set values {}
    foreach column [dict get $state columns] {
        lappend values $row($column)
    }
    dict lappend state rows $values
}

# The declared types of the query's columns (a dict in column order), read
# from a temporary view of the query; empty when the query cannot be a view
# (it has parameters, or it is not a SELECT).
proc ::kel::sql::Declared {db sql} {
    set view "kel_sql_columns_[incr ::kel::sql::views]_[pid]"
    set select [string trimright [string trim $sql] ";"]
    if {[catch {$db eval "CREATE TEMP VIEW \"$view\" AS $select"}]} {
        return {}
    }
    set declared {}
    try {
        $db eval "PRAGMA temp.table_info(\"$view\")" column {
            dict set declared $column(name) $column(type)
        }
    } finally {
        $db eval "DROP VIEW temp.\"$view\""
    }
    return $declared
}

# The kel type of a declared SQLite column type, by SQLite's affinity
# rules: INTEGER affinity to wideInt (SQLite's integers are 64 bits), REAL
# to double, a declared BLOB to bytearray, BOOL to boolean, every other
# (TEXT, NUMERIC, none) to string.
proc ::kel::sql::TypeOf {declared} {
    set declared [string toupper $declared]
    if {[string match *INT* $declared]} {return wideInt}
    if {[regexp {CHAR|CLOB|TEXT} $declared]} {return string}
    if {[string match *BLOB* $declared]} {return bytearray}
    if {[regexp {REAL|FLOA|DOUB} $declared]} {return double}
    if {[string match *BOOL* $declared]} {return boolean}
    return string
}

proc ::kel::sql::insert {args} {
    if {[llength $args] != 3} {
        return -code error -errorcode {TCL WRONGARGS} \
            "wrong # args: should be \"::kel::sql insert db table relation\""
    }
    lassign $args db table relation
    set pairs [::kel::relation heading $relation]
    set body [::kel::relation body $relation]
    # One local variable per attribute, bound by name: blobs as blobs,
    # numbers and booleans as numbers, everything else as text.
    set names {}
    set markers {}
    set i 0
    foreach {name type} $pairs {
        lappend names "\"[string map {\" \"\"} $name]\""
        lappend markers [expr {$type eq "bytearray" ? "@v$i" : "\$v$i"}]
        incr i
    }
    set statement "INSERT INTO \"[string map {\" \"\"} $table]\" ([join $names ,])\
                   VALUES ([join $markers ,])"
    $db transaction {
        foreach tuple $body {
            set i 0
            foreach {name type} $pairs {
                set value [dict get $tuple $name]
                switch -exact -- $type {
                    int - long - wideInt {set value [expr {$value + 0}]}
                    double {set value [expr {double($value)}]}
                    boolean {set value [expr {$value ? 1 : 0}]}
                }
                set v$i $value
                incr i
            }
            $db eval $statement
        }
    }
    return [llength $body]
}

package provide kel::sql [package provide kel]
