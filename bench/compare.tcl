# compare.tcl -- kel beside SQLite (in memory, through its Tcl binding) and
# plain Tcl (dicts and lists) on the same workloads, each peer at its best.
#
#   tclsh bench/compare.tcl ?-size {N ...}? ?-only {name ...}? ?-out file?
#                           ?-reps n? ?-cap seconds? ?-build dir?
#
# Every workload builds its input untimed, times each system the best of
# -reps runs (3), checks each result against figures computed from the input
# (cardinalities and sums) and prints its times and the ratios kel/SQLite
# and kel/Tcl. With several sizes (default 100000 1000000) each size runs in
# a child process of its own, and a growth row t(next size)/t(size) follows
# each row. A table of all rows ends the run; -out writes it as
# tab-separated text, or as a Markdown table when the file name ends in .md.
# `make bench` runs this on the Release build. bench/README.md describes
# each workload, each peer's configuration and the method.
#
# Adding a workload: one `workload name { ... }` block below (its body is a
# procedure body that sees N, reps, H and opt): make the input untimed, call
# bestOf (or usPerCall, or pointQuery) once per system with a check that can
# fail, then `report` one row or more. SQLite results that kel returns as a
# value go into a table (sqliteStored), with the fetch into Tcl as its own
# row (sqliteFetched). Timed bodies run compiled as procedure bodies with
# the caller's variables linked in: a variable a body creates is its own,
# so anything a check or a later body reads must exist before it.

source [file join [file dirname [info script]] common.tcl]

# ---- options ------------------------------------------------------------

array set opt {
    -size {100000 1000000} -only {} -out {} -reps 3 -build {} -cap 60
    -memchild {} -rowsfile {}
}
set usage "usage: tclsh compare.tcl ?-size {N ...}? ?-only {name ...}? ?-out file?\
    ?-reps n? ?-cap seconds? ?-build dir?"
if {[llength $argv] % 2 != 0} {
    puts stderr $usage
    exit 2
}
foreach {name value} $argv {
    if {![info exists opt($name)]} {
        puts stderr "unknown option \"$name\": use -size, -only, -out, -reps, -cap or -build"
        exit 2
    }
    set opt($name) $value
}
if {[catch {llength $opt(-size)}] || [llength $opt(-size)] == 0} {
    puts stderr "-size must be a list of integers from 10000 to 1000000"
    exit 2
}
foreach size $opt(-size) {
    if {![string is integer -strict $size] || $size < 10000 || $size > 1000000} {
        puts stderr "-size must be a list of integers from 10000 to 1000000, not \"$opt(-size)\""
        exit 2
    }
}
set sizes [lsort -integer -unique $opt(-size)]
set N [lindex $sizes 0]
set reps $opt(-reps)
if {![string is integer -strict $reps] || $reps < 1} {
    puts stderr "-reps must be a positive integer"
    exit 2
}

benchLoadFrom $opt(-build)
package require sqlite3
namespace import ::kel::*

# ---- input --------------------------------------------------------------

set H {id int name string grp int val double}

# The four values of tuple id: grp takes 1,000 values, val is a multiple of
# 0.25 so that every sum is exact whatever the order of adding.
proc grpOf {id} {expr {$id % 1000}}
proc valOf {id} {expr {(($id * 7) % 1000) / 4.0}}

# n rows as name-value lists (a list of lists, each also a dict), ids
# first .. first+n-1 in shuffled order; fresh objects at each call.
proc makeRows {n seed {first 0}} {
    global lastShuffle
    # The permutation (never handed to a system) is kept for the next call
    # with the same n and seed: workloads make the same rows for each run.
    if {![info exists lastShuffle] || [lrange $lastShuffle 0 1] ne [list $n $seed]} {
        set lastShuffle [list $n $seed [shuffled $n $seed]]
    }
    set rows {}
    foreach k [lindex $lastShuffle 2] {
        set id [expr {$k + $first}]
        lappend rows [list id $id name n$id grp [expr {$id % 1000}] \
                          val [expr {(($id * 7) % 1000) / 4.0}]]
    }
    return $rows
}

# A plain Tcl "relation": a dict from id to the row's dict.
proc rowsToDict {rows} {
    set d [dict create]
    foreach row $rows {
        dict set d [dict get $row id] $row
    }
    return $d
}

# SQLite: table tab(id, name, grp, val) filled from rows in one
# transaction; key is the column clause of id.
proc sqliteTable {db tab rows {key INTEGER}} {
    $db eval "CREATE TABLE $tab (id $key, name TEXT, grp INTEGER, val REAL)"
    $db transaction {
        foreach row $rows {
            lassign $row - id - name - grp - val
            $db eval "INSERT INTO $tab VALUES (\$id, \$name, \$grp, \$val)"
        }
    }
}

# The in-memory database db with the join operands: a (the rows) and b
# ({id w} pairs), each with id its INTEGER PRIMARY KEY, as a SQLite user
# declares a key column.
proc sqliteJoinTables {aRows bRows} {
    sqlite3 db :memory:
    sqliteTable db a $aRows {INTEGER PRIMARY KEY}
    db eval {CREATE TABLE b (id INTEGER PRIMARY KEY, w INTEGER)}
    db transaction {
        foreach row $bRows {
            lassign $row - id - w
            db eval {INSERT INTO b VALUES ($id, $w)}
        }
    }
}

# SQLite's result stored in table res of db, as kel's result is a value
# that a script keeps: the best of reps runs of CREATE TABLE res AS select
# (the table dropped before each run, untimed); summary is a SELECT over res
# whose row (a list) must equal expect.
proc sqliteStored {what select summary expect} {
    global reps
    set ms [bestOf $reps "$what SQLite" {db eval {DROP TABLE IF EXISTS res}} {
        db eval "CREATE TABLE res AS $select"
    } {[sameFigures [db eval $summary] $expect]}]
    db eval {DROP TABLE IF EXISTS res}
    return $ms
}

# The same select with its rows fetched into a Tcl list; summarize is a
# command prefix that turns the list into a list that must equal expect.
proc sqliteFetched {what select summarize expect} {
    global reps
    bestOf $reps "$what SQLite fetched" {} {db eval $select} \
        {[sameFigures [{*}$summarize $result] $expect]}
}

# True when two lists of numbers are equal number by number (so that 5 and
# 5.0 are equal, as sums of integers and of reals come out).
proc sameFigures {a b} {
    if {[llength $a] != [llength $b]} {
        return 0
    }
    foreach x $a y $b {
        if {![string is double -strict $x] || ![string is double -strict $y] || $x != $y} {
            return 0
        }
    }
    return 1
}

proc sumOf {list} {
    tcl::mathop::+ 0 {*}$list
}

# Count and sum of column col (0-based) of a flat row list of width width.
proc countSum {width col rows} {
    set sum 0
    for {set i $col} {$i < [llength $rows]} {incr i $width} {
        set sum [expr {$sum + [lindex $rows $i]}]
    }
    return [list [expr {[llength $rows] / $width}] $sum]
}

# The expected figures of a row set, computed from the ids alone.
proc expected {ids} {
    set low 0
    set lowSum 0.0
    set sum 0.0
    foreach id $ids {
        set v [valOf $id]
        set sum [expr {$sum + $v}]
        if {[grpOf $id] < 500} {
            incr low
            set lowSum [expr {$lowSum + $v}]
        }
    }
    return [list count [llength $ids] sum $sum low $low lowSum $lowSum]
}

proc range {first n} {
    set ids {}
    for {set i $first} {$i < $first + $n} {incr i} {
        lappend ids $i
    }
    return $ids
}

# ---- results ------------------------------------------------------------

# Rows of the current size: {workload unit kel SQLite Tcl note}, figures
# unformatted.
set table {}

# A figure is a number, n/a, or a number after ">" (a run stopped at its
# time limit before doing all its work: a lower bound). A ratio of a bound
# to a figure is a lower bound, of a figure to a bound an upper one.
proc ratio {a b} {
    set aBound [expr {[string index $a 0] eq ">"}]
    set bBound [expr {[string index $b 0] eq ">"}]
    if {$a eq "n/a" || $b eq "n/a" || ($aBound && $bBound)} {
        return n/a
    }
    set bound [expr {$aBound ? ">" : $bBound ? "<" : ""}]
    set a [string trimleft $a "><"]
    set b [string trimleft $b "><"]
    if {$b == 0} {
        return n/a
    }
    return $bound[format %.2f [expr {double($a) / $b}]]
}

proc fmt {x} {
    if {$x eq "n/a"} {
        return n/a
    }
    set bound [expr {[string index $x 0] in {> <} ? [string index $x 0] : ""}]
    set x [string trimleft $x "><"]
    if {$x >= 100} {
        return $bound[format %.0f $x]
    }
    if {$x > 0 && $x < 0.1} {
        return $bound[format %.4f $x]
    }
    return $bound[format %.2f $x]
}

# kel over the better of the two peers that have a figure (bounds aside).
proc bestRatio {kel sqlite tcl} {
    set best n/a
    foreach peer [list $sqlite $tcl] {
        if {$peer eq "n/a" || [string index $peer 0] in {> <}} {
            continue
        }
        if {$best eq "n/a" || $peer < $best} {
            set best $peer
        }
    }
    return [ratio $kel $best]
}

# The printed columns of a row {workload unit size kel SQLite Tcl note}.
proc cells {row} {
    lassign $row workload unit size kel sqlite tcl note
    list $workload $unit $size [fmt $kel] [fmt $sqlite] [fmt $tcl] \
        [ratio $kel $sqlite] [ratio $kel $tcl] [bestRatio $kel $sqlite $tcl] $note
}

set rowFormat "%-26s %-3s %9s kel %9s  SQLite %9s  Tcl %9s  kel/SQLite %6s  kel/Tcl %6s  kel/best %6s  %s"

# Records and prints one row: unit is ms or us (a call) or B (a tuple).
proc report {workload unit kel sqlite tcl {note {}}} {
    global table N rowFormat
    set row [list $workload $unit $N $kel $sqlite $tcl $note]
    lappend table $row
    puts [format $rowFormat {*}[cells $row]]
    flush stdout
}

proc section {text} {
    puts "-- $text"
    flush stdout
}

# ---- workloads ----------------------------------------------------------

set workloadNames {}

# Declares workload name, run as procedure wl_name with body.
proc workload {name body} {
    lappend ::workloadNames $name
    proc wl_$name {} "global N reps H opt\n$body"
}

# Building N tuples from a list of name-value lists. kel's relation has no
# identifier (only its set of tuples), so SQLite's table declares no key:
# its cheapest build, rows appended in rowid order.
workload build {
    set exp [expected [range 0 $N]]
    set kel [bestOf $reps "build kel" {set rows [makeRows $N 1]} {
        relation create $H {*}$rows
    } {[relation cardinality $result] == $N
       && [sumOf [relation list $result val]] == [dict get $exp sum]}]
    set sql [bestOf $reps "build SQLite" {
        set rows [makeRows $N 1]
        catch {db close}
        sqlite3 db :memory:
        db eval {CREATE TABLE t (id INTEGER, name TEXT, grp INTEGER, val REAL)}
    } {
        db transaction {
            foreach row $rows {
                lassign $row - id - name - grp - val
                db eval {INSERT INTO t VALUES ($id, $name, $grp, $val)}
            }
        }
    } {[sameFigures [db eval {SELECT count(*), sum(val) FROM t}] [list $N [dict get $exp sum]]]}]
    db close
    set tcl [bestOf $reps "build Tcl" {set rows [makeRows $N 1]} {
        rowsToDict $rows
    } {[dict size $result] == $N}]
    report build ms $kel $sql $tcl "SQLite: no key (kel's relation has no identifier)"
}

# Join of two N-tuple relations on id, half of the second's ids matching.
proc joinInput {} {
    global N
    set a [makeRows $N 2]
    set b {}
    set bIds {}
    foreach k [shuffled $N 3] {
        # even ids of the first relation, and as many beyond it
        set id [expr {$k % 2 == 0 ? $k : $N + $k}]
        lappend b [list id $id w [expr {($id * 3) % 1000}]]
        lappend bIds $id
    }
    set count 0
    set wSum 0
    foreach id $bIds {
        if {$id < $N} {
            incr count
            incr wSum [expr {($id * 3) % 1000}]
        }
    }
    return [list $a $b $count $wSum]
}

workload join {
    lassign [joinInput] aRows bRows count wSum
    set kel [bestOf $reps "join kel" {
        set A [relation create $H {*}$aRows]
        set B [relation create {id int w int} {*}$bRows]
    } {
        relation join $A $B
    } {[relation cardinality $result] == $count
       && [sumOf [relation list $result w]] == $wSum}]
    unset -nocomplain A B result
    sqliteJoinTables $aRows $bRows
    set select {SELECT a.id, a.name, a.grp, a.val, b.w FROM a JOIN b ON a.id = b.id}
    set sql [sqliteStored join $select {SELECT count(*), sum(w) FROM res} [list $count $wSum]]
    set fetched [sqliteFetched join $select {countSum 5 4} [list $count $wSum]]
    unset -nocomplain result
    db close
    set dA [rowsToDict $aRows]
    set dB [rowsToDict $bRows]
    set tcl [bestOf $reps "join Tcl" {} {
        set out {}
        dict for {id t} $dA {
            if {[dict exists $dB $id]} {
                lappend out [list {*}$t w [dict get $dB $id w]]
            }
        }
        set out
    } {[llength $result] == $count
       && [sumOf [lmap t $result {dict get $t w}]] == $wSum}]
    report join ms $kel $sql $tcl "SQLite: both ids INTEGER PRIMARY KEY, CREATE TABLE res AS SELECT"
    report join-fetch ms $kel $fetched $tcl "SQLite: the same join, rows fetched into a Tcl list"
}

# Grouping by grp (1,000 values) with a count and a sum.
workload summarizeby {
    set rows [makeRows $N 4]
    set exp [expected [range 0 $N]]
    set groups [expr {min($N, 1000)}]
    set expect [list $groups $N [dict get $exp sum]]
    set kel [bestOf $reps "summarizeby kel" {set r [relation create $H {*}$rows]} {
        relation summarizeby $r grp s cnt int {[relation cardinality $s]} \
            tot double {[tcl::mathop::+ {*}[relation list $s val]]}
    } {[sameFigures [list [relation cardinality $result] [sumOf [relation list $result cnt]] \
                         [sumOf [relation list $result tot]]] $expect]}]
    unset -nocomplain r result
    sqlite3 db :memory:
    sqliteTable db t $rows {INTEGER PRIMARY KEY}
    set select {SELECT grp, count(*) AS cnt, sum(val) AS tot FROM t GROUP BY grp}
    set sql [sqliteStored summarizeby $select {SELECT count(*), sum(cnt), sum(tot) FROM res} $expect]
    set fetched [sqliteFetched summarizeby $select \
                     {apply {rows {list [expr {[llength $rows] / 3}] \
                         [sumOf [lmap {- c -} $rows {set c}]] [sumOf [lmap {- - s} $rows {set s}]]}}} \
                     $expect]
    unset -nocomplain result
    db close
    set d [rowsToDict $rows]
    set tcl [bestOf $reps "summarizeby Tcl" {} {
        set cnt [dict create]
        set tot [dict create]
        dict for {id t} $d {
            set g [dict get $t grp]
            dict incr cnt $g
            if {[dict get $cnt $g] == 1} {
                dict set tot $g [dict get $t val]
            } else {
                dict set tot $g [expr {[dict get $tot $g] + [dict get $t val]}]
            }
        }
        list $cnt $tot
    } {[sameFigures [list [dict size [lindex $result 0]] [sumOf [dict values [lindex $result 0]]] \
                         [sumOf [dict values [lindex $result 1]]]] $expect]}]
    report summarizeby ms $kel $sql $tcl "SQLite: no index on grp (kel has none), CREATE TABLE res AS SELECT"
    report summarizeby-fetch ms $kel $fetched $tcl "SQLite: the same, rows fetched into a Tcl list"
}

# The tuples of the first relation that match none of the second's.
workload semiminus {
    lassign [joinInput] aRows bRows count
    set rest [expr {$N - $count}]
    # the odd ids of the first relation are left
    set oddSum 0.0
    for {set id 1} {$id < $N} {incr id 2} {
        set oddSum [expr {$oddSum + [valOf $id]}]
    }
    set kel [bestOf $reps "semiminus kel" {
        set A [relation create $H {*}$aRows]
        set B [relation create {id int w int} {*}$bRows]
    } {
        relation semiminus $B $A
    } {[relation cardinality $result] == $rest
       && [sumOf [relation list $result val]] == $oddSum}]
    unset -nocomplain A B result
    sqliteJoinTables $aRows $bRows
    set select {SELECT * FROM a WHERE NOT EXISTS (SELECT 1 FROM b WHERE b.id = a.id)}
    set sql [sqliteStored semiminus $select {SELECT count(*), sum(val) FROM res} [list $rest $oddSum]]
    set fetched [sqliteFetched semiminus $select {countSum 4 3} [list $rest $oddSum]]
    unset -nocomplain result
    db close
    set dA [rowsToDict $aRows]
    set dB [rowsToDict $bRows]
    set tcl [bestOf $reps "semiminus Tcl" {} {
        dict filter $dA script {id t} {expr {![dict exists $dB $id]}}
    } {[dict size $result] == $rest
       && [sumOf [lmap t [dict values $result] {dict get $t val}]] == $oddSum}]
    report semiminus ms $kel $sql $tcl "SQLite: NOT EXISTS on the primary keys, CREATE TABLE res AS SELECT"
    report semiminus-fetch ms $kel $fetched $tcl "SQLite: the same, rows fetched into a Tcl list"
}

# String to value to string. The input is a fresh string each run; kel
# regenerates through "relation insert" with no tuples (a new value with no
# string yet), Tcl through the list of the parsed dicts.
workload roundtrip {
    set rows [makeRows $N 5]
    set text [list $H $rows]
    set bodyText [list {*}$rows]
    unset rows
    set kel [bestOf $reps "roundtrip kel" {set s [string range "x$text" 1 end]} {
        relation cardinality $s
        string length [set out [relation insert $s]]
        set out
    } {[string equal $result $text] && [relation cardinality $s] == $N}]
    unset -nocomplain s out result
    set tcl [bestOf $reps "roundtrip Tcl" {set s [string range "x$bodyText" 1 end]} {
        set d [dict create]
        foreach t $s {
            dict set d [dict get $t id] $t
        }
        string length [set out [dict values $d]]
        set out
    } {[string equal $result $bodyText] && [llength $result] == $N}]
    report roundtrip ms $kel n/a $tcl "string of $N tuples, [string length $text] bytes"
}

# The tuples with grp < 500 (no index on grp in any system).
workload restrictwith {
    set rows [makeRows $N 6]
    set exp [expected [range 0 $N]]
    set expect [list [dict get $exp low] [dict get $exp lowSum]]
    set kel [bestOf $reps "restrictwith kel" {set r [relation create $H {*}$rows]} {
        relation restrictwith $r {$grp < 500}
    } {[sameFigures [list [relation cardinality $result] \
                         [sumOf [relation list $result val]]] $expect]}]
    unset -nocomplain r result
    sqlite3 db :memory:
    sqliteTable db t $rows {INTEGER PRIMARY KEY}
    set select {SELECT * FROM t WHERE grp < 500}
    set sql [sqliteStored restrictwith $select {SELECT count(*), sum(val) FROM res} $expect]
    set fetched [sqliteFetched restrictwith $select {countSum 4 3} $expect]
    unset -nocomplain result
    db close
    set d [rowsToDict $rows]
    set tcl [bestOf $reps "restrictwith Tcl" {} {
        dict filter $d script {id t} {expr {[dict get $t grp] < 500}}
    } {[sameFigures [list [dict size $result] \
                         [sumOf [lmap t [dict values $result] {dict get $t val}]]] $expect]}]
    report restrictwith ms $kel $sql $tcl "SQLite: CREATE TABLE res AS SELECT"
    report restrictwith-fetch ms $kel $fetched $tcl "SQLite: the same, rows fetched into a Tcl list"
}

# Per-tuple expressions as programs write them (the caller's variables,
# arithmetic, a function, a string test, the tuple form, update's and
# relvar delete's selections, extend), each beside its literal form (the
# same expression with the values written in), SQLite's equivalent and plain
# Tcl's fastest idiom. Each row gives the form with variables; its "-literal"
# row the literal form. No index on grp in any system. (No variable of this
# procedure is named like an attribute: restrictwith sets those.)
workload exprs {
    # A form answered by an index in microseconds is timed again per call
    # (many calls), so that its ratio to the literal form means something.
    proc fine {ms body} {
        if {$ms >= 0.1} {return $ms}
        expr {[lindex [uplevel 1 [list usPerCall $::reps $body]] 0] / 1000.0}
    }
    set rows [makeRows $N 8]
    set d [rowsToDict $rows]
    set k 777
    set lo 100
    set hi 200
    set x 120.0
    set pat n1*
    set seven 7
    sqlite3 db :memory:
    sqliteTable db t $rows {INTEGER PRIMARY KEY}
    set r [relation create $H {*}$rows]
    # Expected figures of each selection, from plain Tcl.
    proc selFigures {d cond} {
        set count 0
        set sum 0.0
        dict for {key t} $d {
            dict with t {}
            if $cond {
                incr count
                set sum [expr {$sum + $val}]
            }
        }
        list $count $sum
    }
    foreach {form varExpr litExpr sqlWhere tclCond} {
        local {$grp == $k} {$grp == 777} {grp = 777} {$grp == 777}
        range {$grp >= $lo && $grp < $hi} {$grp >= 100 && $grp < 200} {grp >= 100 AND grp < 200}
            {$grp >= 100 && $grp < 200}
        arith {$grp % $seven == $k % $seven} {$grp % 7 == 0} {grp % 7 = 0} {$grp % 7 == 0}
        func {abs($val - $x) < 10.0} {abs($val - 120.0) < 10.0} {abs(val - 120.0) < 10.0}
            {abs($val - 120.0) < 10.0}
        string {[string match $pat $name]} {[string match n1* $name]} {name GLOB 'n1*'}
            {[string match n1* $name]}
    } {
        set expect [selFigures $d $tclCond]
        set check {[sameFigures [list [relation cardinality $result] \
                       [sumOf [relation list $result val]]] $expect]}
        set kelVar [bestOf $reps "exprs-$form kel" {} "relation restrictwith \$r [list $varExpr]" \
                        $check]
        set kelLit [bestOf $reps "exprs-$form-literal kel" {} "relation restrictwith \$r [list $litExpr]" \
                        $check]
        set sql [sqliteStored exprs-$form "SELECT * FROM t WHERE $sqlWhere" \
                     {SELECT count(*), sum(val) FROM res} $expect]
        set tclBody "dict filter \$d script {key t} [list "dict with t {}; expr {$tclCond}"]"
        set tcl [bestOf $reps "exprs-$form Tcl" {} $tclBody \
                     {[sameFigures [selFigures $result 1] $expect]}]
        set kelVar [fine $kelVar "relation restrictwith \$r [list $varExpr]"]
        set kelLit [fine $kelLit "relation restrictwith \$r [list $litExpr]"]
        report exprs-$form ms $kelVar $sql $tcl "restrictwith [list $varExpr]"
        report exprs-$form-literal ms $kelLit $sql $tcl "restrictwith [list $litExpr]"
    }
    set expect [selFigures $d {$grp == 777}]

    # The tuple form, with a local and literally.
    set check {[sameFigures [list [relation cardinality $result] \
                   [sumOf [relation list $result val]]] $expect]}
    set kelVar [bestOf $reps "exprs-tuple kel" {} {
        relation restrict $r t {[tuple extract $t grp] == $k}
    } $check]
    set kelLit [bestOf $reps "exprs-tuple-literal kel" {} {
        relation restrict $r t {[tuple extract $t grp] == 777}
    } $check]
    set sql [sqliteStored exprs-tuple {SELECT * FROM t WHERE grp = 777} \
                 {SELECT count(*), sum(val) FROM res} $expect]
    set tcl [bestOf $reps "exprs-tuple Tcl" {} {
        dict filter $d script {key t} {expr {[dict get $t grp] == $k}}
    } {[sameFigures [selFigures $result 1] $expect]}]
    set kelVar [fine $kelVar {relation restrict $r t {[tuple extract $t grp] == $k}}]
    set kelLit [fine $kelLit {relation restrict $r t {[tuple extract $t grp] == 777}}]
    report exprs-tuple ms $kelVar $sql $tcl {restrict t {[tuple extract $t grp] == $k}}
    report exprs-tuple-literal ms $kelLit $sql $tcl {restrict t {[tuple extract $t grp] == 777}}

    # relation update's selection: the selected tuples get val 0.0.
    set all [selFigures $d 1]
    set upExpect [list $N [expr {[lindex $all 1] - [lindex $expect 1]}]]
    set check {[sameFigures [list [relation cardinality $result] \
                   [sumOf [relation list $result val]]] $upExpect]}
    set kelVar [bestOf $reps "exprs-update kel" {} {
        relation update $r t {[tuple extract $t grp] == $k} {tuple update $t val 0.0}
    } $check]
    set kelLit [bestOf $reps "exprs-update-literal kel" {} {
        relation update $r t {[tuple extract $t grp] == 777} {tuple update $t val 0.0}
    } $check]
    set sql [bestOf $reps "exprs-update SQLite" {
        db eval {DROP TABLE IF EXISTS u; CREATE TABLE u AS SELECT * FROM t}
    } {
        db eval {UPDATE u SET val = 0.0 WHERE grp = $k}
    } {[sameFigures [db eval {SELECT count(*), sum(val) FROM u}] $upExpect]}]
    set tcl [bestOf $reps "exprs-update Tcl" {} {
        dict map {key t} $d {
            if {[dict get $t grp] == $k} {dict set t val 0.0}
            set t
        }
    } {[sameFigures [selFigures $result 1] $upExpect]}]
    report exprs-update ms $kelVar $sql $tcl {update t {[tuple extract $t grp] == $k} {...}}
    report exprs-update-literal ms $kelLit $sql $tcl {update t {[tuple extract $t grp] == 777} {...}}

    # relvar delete's selection, the relvar refilled before each run.
    set left [expr {$N - [lindex $expect 0]}]
    relvar create ::ExprsR $H id
    set check {[relation cardinality [relvar set ::ExprsR]] == $left}
    set kelVar [bestOf $reps "exprs-delete kel" {relvar set ::ExprsR $r} {
        relvar delete ::ExprsR t {[tuple extract $t grp] == $k}
    } $check]
    set kelLit [bestOf $reps "exprs-delete-literal kel" {relvar set ::ExprsR $r} {
        relvar delete ::ExprsR t {[tuple extract $t grp] == 777}
    } $check]
    relvar unset ::ExprsR
    set sql [bestOf $reps "exprs-delete SQLite" {
        db eval {DROP TABLE IF EXISTS u; CREATE TABLE u AS SELECT * FROM t}
    } {
        db eval {DELETE FROM u WHERE grp = $k}
    } {[db eval {SELECT count(*) FROM u}] == $left}]
    set tcl [bestOf $reps "exprs-delete Tcl" {} {
        dict filter $d script {key t} {expr {[dict get $t grp] != $k}}
    } {[dict size $result] == $left}]
    report exprs-delete ms $kelVar $sql $tcl {relvar delete t {[tuple extract $t grp] == $k}}
    report exprs-delete-literal ms $kelLit $sql $tcl {relvar delete t {[tuple extract $t grp] == 777}}

    # relation extend: one new int attribute, grp * 2.
    set grpSum 0
    dict for {key t} $d {incr grpSum [dict get $t grp]}
    set exExpect [list $N [expr {2 * $grpSum}]]
    set two 2
    set kelVar [bestOf $reps "exprs-extend kel" {} {
        relation extend $r t g2 int {[tuple extract $t grp] * $two}
    } {[sameFigures [list [relation cardinality $result] [sumOf [relation list $result g2]]] \
            $exExpect]}]
    set kelLit [bestOf $reps "exprs-extend-literal kel" {} {
        relation extend $r t g2 int {[tuple extract $t grp] * 2}
    } {[sameFigures [list [relation cardinality $result] [sumOf [relation list $result g2]]] \
            $exExpect]}]
    set sql [sqliteStored exprs-extend {SELECT *, grp * 2 AS g2 FROM t} \
                 {SELECT count(*), sum(g2) FROM res} $exExpect]
    set tcl [bestOf $reps "exprs-extend Tcl" {} {
        dict map {key t} $d {dict set t g2 [expr {[dict get $t grp] * 2}]}
    } {[sameFigures [list [dict size $result] \
            [sumOf [lmap t [dict values $result] {dict get $t g2}]]] $exExpect]}]
    report exprs-extend ms $kelVar $sql $tcl {extend t g2 int {[tuple extract $t grp] * $two}}
    report exprs-extend-literal ms $kelLit $sql $tcl {extend t g2 int {[tuple extract $t grp] * 2}}
    db close
    rename selFigures {}
    rename fine {}
}

# N single inserts into a relvar keyed by id: inside one transaction (mode
# txn) or each its own (mode auto). SQLite with id as its PRIMARY KEY.
proc insertRun {mode rows} {
    global reps H
    set n [llength $rows]
    set sum [dict get [expected [range 0 $n]] sum]
    if {$mode eq "txn"} {
        set kelBody {relvar eval {foreach row $rows {relvar insert ::R $row}}}
        set sqlBody {db transaction {foreach row $rows {
            lassign $row - id - name - grp - val
            db eval {INSERT INTO r VALUES ($id, $name, $grp, $val)}
        }}}
    } else {
        set kelBody {foreach row $rows {relvar insert ::R $row}}
        set sqlBody {foreach row $rows {
            lassign $row - id - name - grp - val
            db eval {INSERT INTO r VALUES ($id, $name, $grp, $val)}
        }}
    }
    set kel [bestOf $reps "insert-$mode kel" {
        catch {relvar unset ::R}
        relvar create ::R $H id
    } $kelBody {[relation cardinality $::R] == $n
       && [sumOf [relation list $::R val]] == $sum}]
    relvar unset ::R
    set sql [bestOf $reps "insert-$mode SQLite" {
        catch {db close}
        sqlite3 db :memory:
        db eval {CREATE TABLE r (id INTEGER PRIMARY KEY, name TEXT, grp INTEGER, val REAL)}
    } $sqlBody {[db eval {SELECT count(*), sum(val) FROM r}] eq [list $n $sum]}]
    db close
    set tcl [bestOf $reps "insert-$mode Tcl" {set d [dict create]} {
        foreach row $rows {
            dict set d [dict get $row id] $row
        }
    } {[dict size $d] == $n}]
    return [list $kel $sql $tcl]
}

workload insert-txn {
    report insert-txn ms {*}[insertRun txn [makeRows $N 7]] "one relvar eval / one transaction"
}

workload insert-auto {
    report insert-auto ms {*}[insertRun auto [makeRows $N 7]] "each insert its own transaction"
}

# N autocommitted relvar inserts with a commit trace (a procedure counting
# the change sets it is given, which kel builds for each commit) against
# the same inserts without it; SQLite: the same inserts with a commit hook
# that counts, and without. The overhead row is the ratio of each.
workload trace-commit {
    set rows [makeRows $N 12]
    set sum [dict get [expected [range 0 $N]] sum]
    proc countCommit {changeSet} {incr ::commitCount}
    set figures {}
    foreach traced {0 1} {
        set kel [bestOf $reps "trace-commit kel $traced" {
            catch {relvar unset ::R}
            relvar create ::R $H id
            set ::commitCount 0
            relvar trace remove commit countCommit
            if {$traced} {relvar trace add commit countCommit}
        } {foreach row $rows {relvar insert ::R $row}} {[relation cardinality $::R] == $N
            && [sumOf [relation list $::R val]] == $sum && $::commitCount == ($traced ? $N : 0)}]
        relvar trace remove commit countCommit
        relvar unset ::R
        set sql [bestOf $reps "trace-commit SQLite $traced" {
            catch {db close}
            sqlite3 db :memory:
            db eval {CREATE TABLE r (id INTEGER PRIMARY KEY, name TEXT, grp INTEGER, val REAL)}
            set ::commitCount 0
            if {$traced} {db commit_hook {incr ::commitCount; expr 0}}
        } {foreach row $rows {
            lassign $row - id - name - grp - val
            db eval {INSERT INTO r VALUES ($id, $name, $grp, $val)}
        }} {[db eval {SELECT count(*), sum(val) FROM r}] eq [list $N $sum]
            && $::commitCount == ($traced ? $N : 0)}]
        db close
        lappend figures $kel $sql
    }
    lassign $figures kel0 sql0 kel1 sql1
    report trace-commit ms $kel1 $sql1 n/a "autocommitted inserts with a commit trace (SQLite: commit hook)"
    report trace-overhead x [ratio $kel1 $kel0] [ratio $sql1 $sql0] n/a \
        "with the trace / without ($kel0 ms, SQLite $sql0 ms)"
}

# Reading a CSV file of N rows (a header, then id,name,grp,val; every tenth
# name quoted, holding the separator) into a relation with ::kel::csv read,
# against tcllib's csv::split over the same lines alone (gets, split, lappend),
# which is what the reader adds its header mapping and typed build to.
workload csv-import {
    package require csv
    set file [file join [expr {[info exists ::env(TMPDIR)] ? $::env(TMPDIR) : "/tmp"}] \
                  kel-csv-import-[pid].csv]
    set f [open $file w]
    puts $f id,name,grp,val
    foreach k [shuffled $N 11] {
        set name [expr {$k % 10 == 0 ? "\"n$k, x\"" : "n$k"}]
        puts $f "$k,$name,[grpOf $k],[valOf $k]"
    }
    close $f
    set sum [dict get [expected [range 0 $N]] sum]
    set kel [bestOf $reps "csv-import kel" {} {
        ::kel::csv read $H $file
    } {[relation cardinality $result] == $N
       && [sumOf [relation list $result val]] == $sum}]
    set tcl [bestOf $reps "csv-import Tcl" {} {
        set f [open $file r]
        gets $f header
        set rows {}
        while {[gets $f line] >= 0} {
            lappend rows [csv::split -alternate $line]
        }
        close $f
        set rows
    } {[llength $result] == $N && [llength [lindex $result 0]] == 4}]
    file delete $file
    report csv-import ms $kel n/a $tcl "::kel::csv read; Tcl: the csv::split loop alone; SQLite's binding reads no CSV"
}

# Deleting the tuples with grp < 500 from a relvar (or table, or dict) of
# N tuples.
workload delete-half {
    set rows [makeRows $N 8]
    set exp [expected [range 0 $N]]
    set low [dict get $exp low]
    # The relvar's value is made in the setup and held by nothing else, as
    # when a script fills a relvar and goes on changing it.
    set kel [bestOf $reps "delete-half kel" {
        catch {relvar unset ::R}
        relvar create ::R $H id
        relvar set ::R [relation create $H {*}$rows]
    } {
        relvar delete ::R t {[tuple extract $t grp] < 500}
    } {$result == $low && [relation cardinality $::R] == $N - $low}]
    relvar unset ::R
    set sql [bestOf $reps "delete-half SQLite" {
        catch {db close}
        sqlite3 db :memory:
        sqliteTable db r $rows {INTEGER PRIMARY KEY}
    } {
        db eval {DELETE FROM r WHERE grp < 500}
        db changes
    } {$result == $low && [db eval {SELECT count(*) FROM r}] == $N - $low}]
    db close
    set tcl [bestOf $reps "delete-half Tcl" {set d [rowsToDict $rows]} {
        set d [dict filter $d script {id t} {expr {[dict get $t grp] >= 500}}]
        expr {$N - [dict size $d]}
    } {$result == $low}]
    report delete-half ms $kel $sql $tcl "relvar delete with a tuple expression"
}

# n autocommitted inserts into ::R, whose grp refers to the 1,000 tuples of
# ::G through an association (kel), a foreign key with foreign_keys on
# (SQLite: no index on the referring column, which only deletes from g
# would use; kel makes its index of the referring attribute only when a
# check needs it, and inserts into R do not), a dict lookup (Tcl). A run
# stops after -cap seconds (checked every 1,000 inserts); its row then says
# how many inserts it did, and the time is of those. Returns the three
# times and whether any system was capped.
proc assocRun {n seed} {
    global reps H opt
    set rows [makeRows $n $seed]
    set sum [dict get [expected [range 0 $n]] sum]
    set gRows {}
    for {set g 0} {$g < 1000} {incr g} {
        lappend gRows [list grp $g gname g$g]
    }
    set capMs [expr {int($opt(-cap) * 1000)}]
    # Each body between these three: they count, stop and set "capped".
    set marks {
        @START@ {set deadline [expr {[clock milliseconds] + $capMs}]; set done 0}
        @STOP@ {if {[incr done] % 1000 == 0 && [clock milliseconds] > $deadline} break}
        @FINISH@ {set capped [expr {$done < $n}]; set done}
    }
    set notes {}
    set anyCapped 0
    set capped 0
    set kel [bestOf $reps "insert-assoc kel" {
        catch {relvar constraint delete ::A}
        catch {relvar unset ::R}
        catch {relvar unset ::G}
        relvar create ::G {grp int gname string} grp
        relvar insert ::G {*}$gRows
        relvar create ::R $H id
        relvar association ::A ::R grp * ::G grp 1
    } [string map $marks {
        @START@
        foreach row $rows {
            relvar insert ::R $row
            @STOP@
        }
        @FINISH@
    }] {[relation cardinality $::R] == $result && ($result == $n || $capped)
        && ($capped || [sumOf [relation list $::R val]] == $sum)}]
    if {$capped} {
        lappend notes "kel stopped at -cap: $result of $n inserts, so its time is of those"
        set anyCapped 1
        set kel >$kel
    }
    relvar constraint delete ::A
    relvar unset ::R ::G
    set capped 0
    set sql [bestOf $reps "insert-assoc SQLite" {
        catch {db close}
        sqlite3 db :memory:
        db eval {
            PRAGMA foreign_keys = ON;
            CREATE TABLE g (grp INTEGER PRIMARY KEY, gname TEXT);
            CREATE TABLE r (id INTEGER PRIMARY KEY, name TEXT,
                            grp INTEGER NOT NULL REFERENCES g (grp), val REAL);
        }
        db transaction {
            foreach row $gRows {
                lassign $row - grp - gname
                db eval {INSERT INTO g VALUES ($grp, $gname)}
            }
        }
    } [string map $marks {
        @START@
        foreach row $rows {
            lassign $row - id - name - grp - val
            db eval {INSERT INTO r VALUES ($id, $name, $grp, $val)}
            @STOP@
        }
        @FINISH@
    }] {[db eval {SELECT count(*) FROM r}] == $result && ($result == $n || $capped)
        && ($capped || [db eval {SELECT sum(val) FROM r}] == $sum)
        && [db eval {PRAGMA foreign_keys}] == 1}]
    if {$capped} {
        lappend notes "SQLite stopped at -cap: $result of $n inserts"
        set anyCapped 1
        set sql >$sql
    }
    db close
    set capped 0
    set G [rowsToDict [lmap row $gRows {list id [dict get $row grp] {*}$row}]]
    set tcl [bestOf $reps "insert-assoc Tcl" {set d [dict create]} [string map $marks {
        @START@
        foreach row $rows {
            if {![dict exists $G [dict get $row grp]]} {
                error "no group [dict get $row grp]"
            }
            dict set d [dict get $row id] $row
            @STOP@
        }
        @FINISH@
    }] {[dict size $d] == $result && ($result == $n || $capped)}]
    if {$capped} {
        lappend notes "Tcl stopped at -cap: $result of $n inserts"
        set anyCapped 1
        set tcl >$tcl
    }
    return [list $kel $sql $tcl $anyCapped [join $notes "; "]]
}

workload insert-assoc {
    lassign [insertRun auto [makeRows $N 7]] kel0 sql0 tcl0
    report insert-noassoc ms $kel0 $sql0 $tcl0 "autocommitted, no reference"
    lassign [assocRun $N 9] kel sql tcl capped notes
    report insert-assoc ms $kel $sql $tcl \
        [string trimleft "autocommitted, referring to 1,000 tuples; $notes" "; "]
    if {$capped} {
        section "assoc-overhead skipped: a run stopped at -cap $opt(-cap) s"
        return
    }
    report assoc-overhead x [ratio $kel $kel0] [ratio $sql $sql0] [ratio $tcl $tcl0] \
        "time with the reference / without"
}

# relvar deleteone from the front of an N-tuple relvar: the tuples
# were inserted in id order and ids 0, 1, 2, ... go first, up to 10,000
# calls or -cap seconds (checked every 100 calls); the figure is a call's
# mean over the calls made.
workload deleteone {
    set size $N
    set calls 10000
    set capMs [expr {int($opt(-cap) * 1000)}]
    set rows [lmap id [range 0 $size] {
        list id $id name n$id grp [grpOf $id] val [valOf $id]
    }]
    set marks {
        @START@ {set deadline [expr {[clock milliseconds] + $capMs}]; set deleted 0}
        @STOP@ {if {$id % 100 == 99 && [clock milliseconds] > $deadline} {incr id; break}}
        @FINISH@ {set capped [expr {$id < $calls}]; list $id $deleted}
    }
    set check {[lindex $result 0] == [lindex $result 1]
        && ($capped || [lindex $result 0] == $calls)}
    set figures {}
    set notes {}
    foreach system {kel SQLite Tcl} setup {
        {
            catch {relvar unset ::R}
            relvar create ::R $H id
            relvar set ::R [relation create $H {*}$rows]
        } {
            catch {db close}
            sqlite3 db :memory:
            sqliteTable db r $rows {INTEGER PRIMARY KEY}
        } {
            set d [rowsToDict $rows]
        }
    } body {
        {
            incr deleted [relvar deleteone ::R id $id]
        } {
            db eval {DELETE FROM r WHERE id = $id}
            incr deleted [db changes]
        } {
            if {[dict exists $d $id]} {
                dict unset d $id
                incr deleted
            }
        }
    } left {
        {[relation cardinality $::R]}
        {[db eval {SELECT count(*) FROM r}]}
        {[dict size $d]}
    } {
        set capped 0
        set ms [bestOf $reps "deleteone $system" $setup [string map $marks "
            @START@
            for {set id 0} {\$id < \$calls} {incr id} {
                $body
                @STOP@
            }
            @FINISH@
        "] "$check && $left == \$size - \[lindex \$result 0\]"]
        set made [lindex $result 0]
        lappend figures [expr {$ms * 1000.0 / $made}]
        if {$made < $calls} {
            lappend notes "$system stopped at -cap after $made calls"
        }
    }
    catch {relvar unset ::R}
    catch {db close}
    report deleteone us {*}$figures [join [list \
        "a call, from the front of $size, up to $calls calls" {*}$notes] "; "]
}

# The store rows: only when ::kel::store exists. Stored relvars live in a
# file under a temporary directory; SQLite uses a file database with WAL
# and synchronous=FULL.
workload store {
    if {[info commands ::kel::store] eq ""} {
        section "store rows skipped: ::kel::store does not exist in this build"
        return
    }
    set dir [file join [expr {[info exists ::env(TMPDIR)] ? $::env(TMPDIR) : "/tmp"}] \
                 kel-compare-[pid]]
    file mkdir $dir
    set kelFile [file join $dir kel.store]
    set sqlFile [file join $dir sqlite.db]
    set clean {
        catch {::kel::store close}
        catch {db close}
        foreach f [glob -nocomplain -directory $dir *] {file delete -force $f}
    }
    set allRows [makeRows $N 11]
    # Autocommitted inserts wait for the disk each time (about 0.25 ms
    # here): 10,000 of them at most, so that the run stays short.
    set autoN [expr {min($N, 10000)}]
    try {
        foreach mode {auto txn} {
            set rows [expr {$mode eq "txn" ? $allRows : [lrange $allRows 0 $autoN-1]}]
            set n [llength $rows]
            set sum [sumOf [lmap row $rows {dict get $row val}]]
            if {$mode eq "txn"} {
                set kelBody {relvar eval {foreach row $rows {relvar insert ::S $row}}}
                set sqlBody {db transaction {foreach row $rows {
                    lassign $row - id - name - grp - val
                    db eval {INSERT INTO r VALUES ($id, $name, $grp, $val)}
                }}}
            } else {
                set kelBody {foreach row $rows {relvar insert ::S $row}}
                set sqlBody {foreach row $rows {
                    lassign $row - id - name - grp - val
                    db eval {INSERT INTO r VALUES ($id, $name, $grp, $val)}
                }}
            }
            set kel [bestOf $reps "store-insert-$mode kel" "$clean
                catch {relvar unset ::S}
                ::kel::store open [list $kelFile] -synchronous full
                relvar create ::S [list $H] id
            " $kelBody {[relation cardinality $::S] == $n}]
            catch {relvar unset ::S}
            set sql [bestOf $reps "store-insert-$mode SQLite" "$clean
                sqlite3 db [list $sqlFile]
                db eval {PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;
                    CREATE TABLE r (id INTEGER PRIMARY KEY, name TEXT, grp INTEGER, val REAL)}
            " $sqlBody {[sameFigures [db eval {SELECT count(*), sum(val) FROM r}] [list $n $sum]]}]
            eval $clean
            report store-insert-$mode ms $kel $sql n/a \
                "$n inserts into a file, WAL / synchronous full, [expr {$mode eq "txn" ? "one transaction" : "autocommitted"}]"
        }
        # Opening a stored relvar of N tuples against building it from a
        # list of lists.
        set big $N
        set bigRows [makeRows $big 12]
        eval $clean
        ::kel::store open $kelFile -synchronous normal
        relvar create ::S $H id
        relvar set ::S [relation create $H {*}$bigRows]
        ::kel::store close
        catch {relvar unset ::S}
        set open [bestOf $reps "store-open kel" {catch {relvar unset ::S}} {
            ::kel::store open $kelFile
            relation cardinality $::S
        } {$result == $big && [::kel::store close] eq ""}]
        catch {relvar unset ::S}
        # What opening makes: the relvar with its identifier, filled.
        set build [bestOf $reps "store-open build" {catch {relvar unset ::S}} {
            relvar create ::S $H id
            relvar set ::S [relation create $H {*}$bigRows]
            relation cardinality $::S
        } {$result == $big}]
        catch {relvar unset ::S}
        report store-open ms $open n/a n/a "open $big stored tuples; kel building\
            the same relvar from a list of lists: [fmt $build] ms (open/build [ratio $open $build])"
    } on error {msg} {
        section "store rows stopped: $msg"
    } finally {
        eval $clean
        file delete -force $dir
    }
}

# Memory per tuple at N tuples, each kind measured in a child
# process of its own so that no earlier workload's freed memory is reused.
# The child builds the rows (a list of name-value lists) and reads VmRSS,
# then builds the structure from them with the rows still alive and reads
# VmRSS again: the second delta is the cost beyond the values' own (values
# the structure shares with the rows are not counted again).
proc memChild {kind} {
    global H N
    set n $N
    set r0 [rssKB]
    set rows [makeRows $n 13]
    set r1 [rssKB]
    switch -- $kind {
        relation {
            set x [relation create $H {*}$rows]
            set ok [expr {[relation cardinality $x] == $n}]
        }
        relvar {
            relvar create ::M $H id
            relvar set ::M [relation create $H {*}$rows]
            set ok [expr {[relation cardinality $::M] == $n}]
        }
        relvar-cached {
            # The same relvar with the cached index on grp that a semijoin
            # of one group builds.
            relvar create ::M $H id
            relvar set ::M [relation create $H {*}$rows]
            set one [relation semijoin [relation create {grp int} {grp 7}] $::M]
            set ok [expr {[relation cardinality $::M] == $n &&
                          [relation cardinality $one] == $n / 1000}]
            # A build without value indexes (an earlier one, for a
            # before-and-after table) has no such subcommand and no index.
            if {![catch {relation indexes $::M} held] && {grp cached} ni $held} {
                set ok 0
            }
        }
        sqlite {
            sqlite3 db :memory:
            sqliteTable db t $rows {INTEGER PRIMARY KEY}
            set ok [expr {[db eval {SELECT count(*) FROM t}] == $n}]
        }
        dict {
            set x [rowsToDict $rows]
            set ok [expr {[dict size $x] == $n}]
        }
        list {
            set x [lmap row $rows {list {*}$row}]
            set ok [expr {[llength $x] == $n}]
        }
    }
    set r2 [rssKB]
    if {!$ok} {
        error "memory $kind: wrong cardinality"
    }
    puts [list [expr {($r1 - $r0) * 1024.0 / $n}] [expr {($r2 - $r1) * 1024.0 / $n}]]
}

workload memory {
    set script [file normalize [info script]]
    foreach kind {relation relvar relvar-cached sqlite dict} {
        set args [list -memchild $kind -size $N]
        if {$opt(-build) ne ""} {
            lappend args -build $opt(-build)
        }
        lassign [exec [info nameofexecutable] $script {*}$args] own($kind) extra($kind)
    }
    report memory-relation B $extra(relation) $extra(sqlite) $extra(dict) \
        "bytes a tuple beyond the values' own (values' own: [fmt $own(relation)]); SQLite: id INTEGER PRIMARY KEY"
    report memory-relvar B $extra(relvar) $extra(sqlite) $extra(dict) \
        "relvar with identifier {id}"
    report memory-relvar-cached B $extra(relvar-cached) $extra(sqlite) $extra(dict) \
        "the same with a cached index on grp: [fmt [expr {$extra(relvar-cached) - $extra(relvar)}]] bytes a tuple more"
}

# Per-call cost on small relations (10 and 100 tuples): a relation r of the
# usual heading whose grp values are all distinct and half below 500, and a
# relation s {id int w int} matching the upper half of r's ids. Each row
# checks one call of each system before timing it. (The restrictwith
# variables are named like the attributes, so this procedure has none of
# those names for its own.)
workload percall {
    foreach size {10 100} {
        set rows [lmap k [range 0 $size] {
            list id $k name n$k grp [expr {$k * 1000 / $size}] val [valOf $k]
        }]
        set half [expr {$size / 2}]
        set sRows [lmap k [range $half [expr {$size - $half}]] {list id $k w $k}]
        set r [relation create $H {*}$rows]
        set s [relation create {id int w int} {*}$sRows]
        sqlite3 db :memory:
        sqliteTable db t $rows
        db eval {CREATE TABLE u (id INTEGER, w INTEGER)}
        foreach row $sRows {
            lassign $row - k w
            db eval {INSERT INTO u VALUES ($k, $w)}
        }
        set dR [rowsToDict $rows]
        set dS [rowsToDict $sRows]
        set lim 500
        foreach {op expect kelBody kelCount sqlBody sqlCount tclBody tclCount} {
            restrictwith {$half}
            {relation restrictwith $r {$grp < 500}} {relation cardinality}
            {db eval {SELECT * FROM t WHERE grp < 500}} {apply {x {expr {[llength $x] / 4}}}}
            {dict filter $dR script {k t} {expr {[dict get $t grp] < 500}}} {dict size}
            restrictwith-var {$half}
            {relation restrictwith $r {$grp < $lim}} {relation cardinality}
            {db eval {SELECT * FROM t WHERE grp < $lim}} {apply {x {expr {[llength $x] / 4}}}}
            {dict filter $dR script {k t} {expr {[dict get $t grp] < $lim}}} {dict size}
            join {$size - $half}
            {relation join $r $s} {relation cardinality}
            {db eval {SELECT t.id, t.name, t.grp, t.val, u.w FROM t JOIN u ON t.id = u.id}}
            {apply {x {expr {[llength $x] / 5}}}}
            {
                set out {}
                dict for {k t} $dR {
                    if {[dict exists $dS $k]} {
                        lappend out [list {*}$t w [dict get $dS $k w]]
                    }
                }
                set out
            } llength
            project {$size}
            {relation project $r grp} {relation cardinality}
            {db eval {SELECT DISTINCT grp FROM t}} llength
            {
                set p [dict create]
                dict for {k t} $dR {
                    dict set p [dict get $t grp] {}
                }
                set p
            } {dict size}
        } {
            set figures {}
            foreach body [list $kelBody $sqlBody $tclBody] \
                    count [list $kelCount $sqlCount $tclCount] system {kel SQLite Tcl} {
                if {[{*}$count [eval $body]] != [expr $expect]} {
                    error "percall $op-$size $system: wrong result"
                }
                lassign [usPerCall $reps $body] us
                lappend figures $us
            }
            report $op-$size us {*}$figures "a call"
        }

        # Inserts: filling an empty relvar (table, dict) with the size
        # tuples, less the cost of emptying it, over the number of inserts.
        relvar create ::P $H id
        set empty [relation emptyof $r]
        db eval {CREATE TABLE p (id INTEGER PRIMARY KEY, name TEXT, grp INTEGER, val REAL)}
        # (timed bodies change the variables that exist before them)
        set dP [dict create]
        set figures {}
        foreach system {kel SQLite Tcl} reset {
            {relvar set ::P $empty}
            {db eval {DELETE FROM p}}
            {set dP [dict create]}
        } insert {
            {relvar insert ::P $row}
            {
                lassign $row - k - n - g - v
                db eval {INSERT INTO p VALUES ($k, $n, $g, $v)}
            }
            {dict set dP [dict get $row id] $row}
        } count {
            {relation cardinality $::P}
            {db eval {SELECT count(*) FROM p}}
            {dict size $dP}
        } {
            lassign [usPerCall $reps $reset] resetUs
            lassign [usPerCall $reps "$reset; foreach row \$rows {$insert}"] fillUs
            if {[eval $count] != $size} {
                error "percall relvar-insert-$size $system: wrong cardinality"
            }
            lappend figures [expr {max(0.0, ($fillUs - $resetUs) / $size)}]
        }
        report relvar-insert-$size us {*}$figures "an insert, filling 0..$size"

        # updateone: the tuple with id = half gets val + 1 at each call.
        set figures {}
        foreach system {kel SQLite Tcl} body {
            {relvar updateone ::P t [list id $half] {tuple update $t val [expr {[tuple extract $t val] + 1}]}}
            {db eval {UPDATE p SET val = val + 1 WHERE id = $half}}
            {dict set dP $half val [expr {[dict get $dP $half val] + 1}]}
        } after {
            {[tuple extract [relation tuple [relation restrictwith $::P {$id == $half}]] val]}
            {[db eval {SELECT val FROM p WHERE id = $half}]}
            {[dict get $dP $half val]}
        } {
            set before [expr $after]
            lassign [usPerCall $reps $body] us it
            if {[expr $after] < $before + $it} {
                error "percall relvar-updateone-$size $system: the value did not change"
            }
            lappend figures $us
        }
        report relvar-updateone-$size us {*}$figures "a call"
        relvar unset ::P
        db close
    }
}

# ---- point queries ------------------------------------------------------

# The per-call cost of one point query on one system. query is a script
# (one command or several, its result the last's) that reads its parameter
# from the local variable k of a procedure of its own, as a program asks
# from a procedure; globals are the global variables it reads by name.
# paramOf is a command prefix giving the i-th parameter; figures a command
# prefix turning a result into {count sum} and expect one turning k into the
# same: every result is checked, and a wrong one stops the run.
#
# The first call is timed alone (what a first question costs, any index it
# builds included); then come reps rounds of calls calls, each round with
# parameters of its own, where calls makes a round take about 100 ms (at
# least 3 calls, at most 20,000). Returns {firstUs perCallUs calls}.
proc pointQuery {what query globals paramOf figures expect} {
    global reps
    proc pqLoop {ks} [string map [list @G@ $globals @Q@ $query] {
        global @G@
        set out {}
        foreach k $ks {
            lappend out [@Q@]
        }
        return $out
    }]
    # Compile the loop (nothing runs), so that no call pays for that.
    pqLoop {}
    set next 0
    set run {
        set ks [lmap i [range $next $calls] {{*}$paramOf $i}]
        incr next $calls
        set t0 [clock microseconds]
        set out [pqLoop $ks]
        set us [expr {[clock microseconds] - $t0}]
        foreach k $ks r $out {
            if {[{*}$figures $r] ne [{*}$expect $k]} {
                error "$what: wrong result for $k: [{*}$figures $r], not [{*}$expect $k]"
            }
        }
        unset out
    }
    set calls 1
    eval $run
    set first $us
    eval $run
    set calls [expr {max(3, min(20000, int(100000.0 / max($us, 0.1))))}]
    set best {}
    for {set rep 0} {$rep < $reps} {incr rep} {
        eval $run
        if {$best eq {} || $us < $best} {
            set best $us
        }
    }
    rename pqLoop {}
    return [list $first [expr {double($best) / $calls}] $calls]
}

# {count sum} of attribute attr of a kel result.
proc kelFigures {attr r} {
    list [relation cardinality $r] [sumOf [relation list $r $attr]]
}

# {count sum} of a plain Tcl result: one row's dict (single) or a list of
# them.
proc tclFigures {attr single r} {
    if {$single} {
        return [list 1 [dict get $r $attr]]
    }
    list [llength $r] [sumOf [lmap t $r {dict get $t $attr}]]
}

# The queries a program asks of large relvars all day, per call with a
# different parameter each time: relvars Member {mid int name string grp
# int} (identifier mid, grp = mid mod 1000) and Loan {lid int mid int day
# int} (identifier lid, the N loans going 20 to each of the first N/20
# members: mid = lid mod N/20). SQLite in memory with both primary keys and
# indexes on loan(mid) and member(grp), rows fetched into Tcl; plain Tcl
# with dicts by mid and by lid and the same two indexes as dicts of lists.
# kel's relvars are made afresh (untimed) before each query, so that its
# first call finds nothing an earlier query left.
proc pqExpect {query k} {
    global N
    set borrowers [expr {$N / 20}]
    set perGroup [expr {$N / 1000}]
    switch -- $query {
        by-id {list 1 $k}
        group {list $perGroup [expr {$perGroup * $k + 1000 * $perGroup * ($perGroup - 1) / 2}]}
        loans-of-member - member-join-loans {list 20 [expr {20 * $k + $borrowers * 190}]}
        member-of-loan {list 1 [expr {$k % $borrowers}]}
    }
}

workload point {
    set borrowers [expr {$N / 20}]
    set HM {mid int name string grp int}
    set HL {lid int mid int day int}
    set mRows [lmap k [shuffled $N 14] {list mid $k name m$k grp [expr {$k % 1000}]}]
    set lRows [lmap k [shuffled $N 15] {
        list lid $k mid [expr {$k % $borrowers}] day [expr {$k % 365}]
    }]

    sqlite3 db :memory:
    db eval {
        CREATE TABLE member (mid INTEGER PRIMARY KEY, name TEXT, grp INTEGER);
        CREATE TABLE loan (lid INTEGER PRIMARY KEY, mid INTEGER, day INTEGER);
    }
    db transaction {
        foreach row $mRows {
            lassign $row - m - n - g
            db eval {INSERT INTO member VALUES ($m, $n, $g)}
        }
        foreach row $lRows {
            lassign $row - l - m - d
            db eval {INSERT INTO loan VALUES ($l, $m, $d)}
        }
    }
    db eval {
        CREATE INDEX loan_mid ON loan (mid);
        CREATE INDEX member_grp ON member (grp);
        ANALYZE;
    }

    global pqM pqL pqByGrp pqLoansOf
    set pqM [dict create]
    set pqByGrp [dict create]
    foreach row $mRows {
        dict set pqM [dict get $row mid] $row
        dict lappend pqByGrp [dict get $row grp] [dict get $row mid]
    }
    set pqL [dict create]
    set pqLoansOf [dict create]
    foreach row $lRows {
        dict set pqL [dict get $row lid] $row
        dict lappend pqLoansOf [dict get $row mid] [dict get $row lid]
    }

    # name, parameter range, attribute summed; then for kel, SQLite and Tcl
    # the query and how to read its result's figures.
    foreach {name range attr kelQ sqlQ sqlFig tclQ tclSingle} {
        by-id $N mid
        {relation restrictwith $::Member {$mid == $k}}
        {db eval {SELECT mid, name, grp FROM member WHERE mid = $k}} {countSum 3 0}
        {dict get $pqM $k} 1

        group 1000 mid
        {relation restrictwith $::Member {$grp == $k}}
        {db eval {SELECT mid, name, grp FROM member WHERE grp = $k}} {countSum 3 0}
        {lmap m [dict get $pqByGrp $k] {dict get $pqM $m}} 0

        loans-of-member $borrowers lid
        {relation semijoin [relvar restrictone ::Member mid $k] $::Loan}
        {db eval {SELECT lid, mid, day FROM loan WHERE mid = $k}} {countSum 3 0}
        {if {[dict exists $pqLoansOf $k]} {
            lmap l [dict get $pqLoansOf $k] {dict get $pqL $l}
        } else {list}} 0

        member-of-loan $N mid
        {relation semijoin [relvar restrictone ::Loan lid $k] $::Member}
        {db eval {SELECT m.mid, m.name, m.grp FROM loan l JOIN member m ON m.mid = l.mid
                  WHERE l.lid = $k}} {countSum 3 0}
        {dict get $pqM [dict get $pqL $k mid]} 1

        member-join-loans $borrowers lid
        {relation join [relvar restrictone ::Member mid $k] $::Loan}
        {db eval {SELECT m.mid, m.name, m.grp, l.lid, l.day FROM member m
                  JOIN loan l ON l.mid = m.mid WHERE m.mid = $k}} {countSum 5 3}
        {set m [dict get $pqM $k]
         if {[dict exists $pqLoansOf $k]} {
             lmap l [dict get $pqLoansOf $k] {list {*}$m lid $l day [dict get $pqL $l day]}
         } else {list}} 0
    } {
        set range [subst $range]
        set paramOf [list apply {{range i} {expr {($i * 7919) % $range}}} $range]
        set expect [list pqExpect $name]
        catch {relvar unset ::Member ::Loan}
        relvar create ::Member $HM mid
        relvar create ::Loan $HL lid
        relvar set ::Member [relation create $HM {*}$mRows]
        relvar set ::Loan [relation create $HL {*}$lRows]
        set figures {}
        foreach system {kel SQLite Tcl} query [list $kelQ $sqlQ $tclQ] \
                globals {{} db {pqM pqL pqByGrp pqLoansOf}} \
                fig [list [list kelFigures $attr] $sqlFig [list tclFigures $attr $tclSingle]] {
            lassign [pointQuery "point $name $system" $query $globals $paramOf $fig $expect] \
                first($system) per($system) calls($system)
        }
        report pq-$name us $per(kel) $per(SQLite) $per(Tcl) \
            "a call, best of $reps rounds of $calls(kel) / $calls(SQLite) / $calls(Tcl) calls"
        report pq-$name-first us $first(kel) $first(SQLite) $first(Tcl) \
            "the first call on relvars made afresh"
    }
    relvar unset ::Member ::Loan
    db close
    unset pqM pqL pqByGrp pqLoansOf
}

# ---- main ---------------------------------------------------------------

if {$opt(-memchild) ne ""} {
    memChild $opt(-memchild)
    exit 0
}

foreach name $opt(-only) {
    if {$name ni $workloadNames} {
        puts stderr "unknown workload \"$name\": choose from $workloadNames"
        exit 2
    }
}
set run [expr {$opt(-only) eq {} ? $workloadNames : $opt(-only)}]

# The commit measured, with "+" when the worktree differs from it.
proc commitOf {} {
    set dir [file dirname [file normalize [info script]]]
    if {[catch {exec git -C $dir rev-parse --short HEAD} commit]} {
        return unknown
    }
    if {![catch {exec git -C $dir status --porcelain --untracked-files=no} changes]
        && $changes ne ""} {
        append commit +
    }
    return $commit
}

proc describe {} {
    global sizes reps
    return "kel [package present kel] (commit [commitOf]), SQLite [sqlite3 -version],\
        Tcl [info patchlevel]; N = [join $sizes {, }]; best of $reps"
}

set started [clock milliseconds]
set rows {}
if {[llength $sizes] == 1} {
    puts "[describe]; load average [lindex [exec cat /proc/loadavg] 0]"
    foreach name $workloadNames {
        if {$name in $run} {
            set t0 [clock milliseconds]
            wl_$name
            section [format "%s at %d took %.0f s" $name $N \
                         [expr {([clock milliseconds] - $t0) / 1000.0}]]
        }
    }
    set rows $table
    if {$opt(-rowsfile) ne ""} {
        set f [open $opt(-rowsfile) w]
        puts $f $rows
        close $f
        exit 0
    }
} else {
    # Each size in a child process of its own: no size runs in memory an
    # earlier one left scattered, and a size's figures are those of a run at
    # that size alone.
    set script [file normalize [info script]]
    set rowsFile [file join [expr {[info exists ::env(TMPDIR)] ? $::env(TMPDIR) : "/tmp"}] \
                      kel-compare-rows-[pid]]
    foreach size $sizes {
        set args [list -size $size -reps $reps -cap $opt(-cap) -only $run -rowsfile $rowsFile]
        if {$opt(-build) ne ""} {
            lappend args -build $opt(-build)
        }
        set child [open |[list [info nameofexecutable] $script {*}$args 2>@stderr] r]
        while {[gets $child line] >= 0} {
            puts $line
            flush stdout
        }
        # A failed check in the child is an error here too.
        close $child
        set f [open $rowsFile]
        lappend rows {*}[read $f]
        close $f
        file delete $rowsFile
    }
}

# Rows in workload order, each name's sizes together, then its growth
# factor from each size to the next (not for rows that are ratios).
set names {}
foreach row $rows {
    set name [lindex $row 0]
    if {$name ni $names} {
        lappend names $name
    }
    set at($name,[lindex $row 2]) $row
}
set final {}
foreach name $names {
    set prev {}
    foreach size $sizes {
        if {![info exists at($name,$size)]} {
            continue
        }
        set row $at($name,$size)
        lappend final [cells $row]
        if {$prev ne {} && [lindex $row 1] ne "x"} {
            lassign $prev - unit small k0 s0 t0
            lassign $row - - big k1 s1 t1
            lappend final [cells [list $name x growth [ratio $k1 $k0] [ratio $s1 $s0] \
                                      [ratio $t1 $t0] "t($big) / t($small)"]]
        }
        set prev $row
    }
}

set header {workload unit N kel SQLite Tcl kel/SQLite kel/Tcl kel/best note}
set lineFormat "%-26s %-4s %7s %10s %10s %10s %10s %8s %8s  %s"
set seconds [expr {([clock milliseconds] - $started) / 1000.0}]
puts ""
puts [describe]
puts [format $lineFormat {*}$header]
foreach row $final {
    puts [format $lineFormat {*}$row]
}
puts [format "the run took %.0f s" $seconds]
if {$opt(-out) ne ""} {
    set f [open $opt(-out) w]
    if {[string match *.md $opt(-out)]} {
        puts $f "[describe]; the run took [format %.0f $seconds] s"
        puts $f ""
        puts $f "| [join $header { | }] |"
        puts $f "|---|---|---:|---:|---:|---:|---:|---:|---:|---|"
        foreach row $final {
            puts $f "| [join $row { | }] |"
        }
    } else {
        puts $f "# [describe]; the run took [format %.0f $seconds] s"
        puts $f [join $header \t]
        foreach row $final {
            puts $f [join $row \t]
        }
    }
    close $f
}
