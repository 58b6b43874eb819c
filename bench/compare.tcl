# compare.tcl -- kel beside SQLite (in memory, through its Tcl binding) and
# plain Tcl (dicts and lists) on the same workloads, in one process.
#
#   tclsh bench/compare.tcl ?-size N? ?-only {name ...}? ?-out file?
#                           ?-reps n? ?-cap seconds? ?-build dir?
#
# Every workload builds its input untimed, times each system the best of
# -reps runs (3), checks each result against figures computed from the input
# (cardinalities and sums), and prints its times and the ratios kel/SQLite
# and kel/Tcl. A table of all rows ends the run; -out writes it as
# tab-separated text. `make bench` runs this on the Release build.
# bench/README.md describes each workload and the method.

source [file join [file dirname [info script]] common.tcl]

# ---- options ------------------------------------------------------------

set workloadNames {
    build join summarizeby semiminus roundtrip restrictwith
    insert-txn insert-auto delete-half insert-assoc deleteone
    store memory percall
}
array set opt {-size 100000 -only {} -out {} -reps 3 -build {} -cap 60 -memchild {}}
if {[llength $argv] % 2 != 0} {
    puts stderr "usage: tclsh compare.tcl ?-size N? ?-only {name ...}? ?-out file? ?-reps n? ?-cap seconds? ?-build dir?"
    exit 2
}
foreach {name value} $argv {
    if {![info exists opt($name)]} {
        puts stderr "unknown option \"$name\": use -size, -only, -out, -reps, -cap or -build"
        exit 2
    }
    set opt($name) $value
}
set N $opt(-size)
if {![string is integer -strict $N] || $N < 10000 || $N > 1000000} {
    puts stderr "-size must be an integer from 10000 to 1000000, not \"$N\""
    exit 2
}
set reps $opt(-reps)
if {![string is integer -strict $reps] || $reps < 1} {
    puts stderr "-reps must be a positive integer"
    exit 2
}
foreach name $opt(-only) {
    if {$name ni $workloadNames} {
        puts stderr "unknown workload \"$name\": choose from $workloadNames"
        exit 2
    }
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
    set rows {}
    foreach k [shuffled $n $seed] {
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

# SQLite: a fresh in-memory database with table tab(id, name, grp, val)
# filled from rows in one transaction; key is the column clause of id.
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
# ({id w} pairs), no index declared.
proc sqliteJoinTables {aRows bRows} {
    sqlite3 db :memory:
    sqliteTable db a $aRows
    db eval {CREATE TABLE b (id INTEGER, w INTEGER)}
    db transaction {
        foreach row $bRows {
            lassign $row - id - w
            db eval {INSERT INTO b VALUES ($id, $w)}
        }
    }
}

proc sumOf {list} {
    tcl::mathop::+ 0 {*}$list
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
    set a [string trimleft $a >]
    set b [string trimleft $b >]
    if {$b == 0} {
        return n/a
    }
    return $bound[format %.2f [expr {double($a) / $b}]]
}

proc fmt {x} {
    if {$x eq "n/a"} {
        return n/a
    }
    set bound [expr {[string index $x 0] eq ">" ? ">" : ""}]
    set x [string trimleft $x >]
    if {$x >= 100} {
        return $bound[format %.0f $x]
    }
    return $bound[format %.2f $x]
}

# Records and prints one row: unit is ms or us (a call) or B (a tuple).
proc report {workload unit kel sqlite tcl {note {}}} {
    global table
    set row [list $workload $unit [fmt $kel] [fmt $sqlite] [fmt $tcl] \
                 [ratio $kel $sqlite] [ratio $kel $tcl] $note]
    lappend table $row
    puts [format "%-20s %-3s kel %9s  SQLite %9s  Tcl %9s  kel/SQLite %6s  kel/Tcl %6s  %s" {*}$row]
    flush stdout
}

proc section {text} {
    puts "-- $text"
    flush stdout
}

# ---- workloads ----------------------------------------------------------

# Building N tuples from a list of name-value lists.
proc wl_build {} {
    global N reps H
    set exp [expected [range 0 $N]]
    set kel [bestOf $reps "build kel" {set rows [makeRows $N 1]} {
        relation create $H {*}$rows
    } {[relation cardinality $result] == $N
       && [sumOf [relation list $result val]] == [dict get $exp sum]}]
    set sql [bestOf $reps "build SQLite" {
        set rows [makeRows $N 1]
        sqlite3 db :memory:
        db eval {CREATE TABLE t (id INTEGER, name TEXT, grp INTEGER, val REAL)}
    } {
        db transaction {
            foreach row $rows {
                lassign $row - id - name - grp - val
                db eval {INSERT INTO t VALUES ($id, $name, $grp, $val)}
            }
        }
        db eval {SELECT count(*), sum(val) FROM t}
    } {$result eq [list $N [dict get $exp sum]] && [db close] eq ""}]
    set tcl [bestOf $reps "build Tcl" {set rows [makeRows $N 1]} {
        rowsToDict $rows
    } {[dict size $result] == $N}]
    report build ms $kel $sql $tcl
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

proc wl_join {} {
    global N reps H
    lassign [joinInput] aRows bRows count wSum
    set kel [bestOf $reps "join kel" {
        set A [relation create $H {*}$aRows]
        set B [relation create {id int w int} {*}$bRows]
    } {
        relation join $A $B
    } {[relation cardinality $result] == $count
       && [sumOf [relation list $result w]] == $wSum}]
    sqliteJoinTables $aRows $bRows
    set sql [bestOf $reps "join SQLite" {} {
        db eval {SELECT a.id, a.name, a.grp, a.val, b.w FROM a JOIN b ON a.id = b.id}
    } {[llength $result] == 5 * $count
       && [sumOf [lmap {- - - - w} $result {set w}]] == $wSum}]
    db close
    set dA [rowsToDict $aRows]
    set dB [rowsToDict $bRows]
    set tcl [bestOf $reps "join Tcl" {} {
        set out {}
        dict for {id t} $dA {
            if {[dict exists $dB $id]} {
                lappend out [dict merge $t [dict get $dB $id]]
            }
        }
        set out
    } {[llength $result] == $count
       && [sumOf [lmap t $result {dict get $t w}]] == $wSum}]
    report join ms $kel $sql $tcl "SQLite: no index (it builds its own)"
}

# Grouping by grp (1,000 values) with a count and a sum.
proc wl_summarizeby {} {
    global N reps H
    set rows [makeRows $N 4]
    set exp [expected [range 0 $N]]
    set groups [expr {min($N, 1000)}]
    set check {[llength $counts] == $groups && [sumOf $counts] == $N
        && [sumOf $sums] == [dict get $exp sum]}
    set kel [bestOf $reps "summarizeby kel" {set r [relation create $H {*}$rows]} {
        relation summarizeby $r grp s cnt int {[relation cardinality $s]} \
            tot double {[tcl::mathop::+ {*}[relation list $s val]]}
    } "\[set counts \[relation list \$result cnt\]\] ne {}
       && \[set sums \[relation list \$result tot\]\] ne {} && $check"]
    sqlite3 db :memory:
    sqliteTable db t $rows
    set sql [bestOf $reps "summarizeby SQLite" {} {
        db eval {SELECT grp, count(*), sum(val) FROM t GROUP BY grp}
    } "\[set counts \[lmap {- c -} \$result {set c}\]\] ne {}
       && \[set sums \[lmap {- - s} \$result {set s}\]\] ne {} && $check"]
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
    } "\[set counts \[dict values \[lindex \$result 0\]\]\] ne {}
       && \[set sums \[dict values \[lindex \$result 1\]\]\] ne {} && $check"]
    report summarizeby ms $kel $sql $tcl
}

# The tuples of the first relation that match none of the second's.
proc wl_semiminus {} {
    global N reps H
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
    sqliteJoinTables $aRows $bRows
    set sql [bestOf $reps "semiminus SQLite" {} {
        db eval {SELECT * FROM a WHERE id NOT IN (SELECT id FROM b)}
    } {[llength $result] == 4 * $rest
       && [sumOf [lmap {- - - v} $result {set v}]] == $oddSum}]
    db close
    set dA [rowsToDict $aRows]
    set dB [rowsToDict $bRows]
    set tcl [bestOf $reps "semiminus Tcl" {} {
        dict filter $dA script {id t} {expr {![dict exists $dB $id]}}
    } {[dict size $result] == $rest
       && [sumOf [lmap t [dict values $result] {dict get $t val}]] == $oddSum}]
    report semiminus ms $kel $sql $tcl "SQLite: NOT IN"
}

# String to value to string. The input is a fresh string each run; kel
# regenerates through "relation insert" with no tuples (a new value with no
# string yet), Tcl through the list of the parsed dicts.
proc wl_roundtrip {} {
    global N reps H
    set rows [makeRows $N 5]
    set text [list $H $rows]
    set bodyText [list {*}$rows]
    unset rows
    set kel [bestOf $reps "roundtrip kel" {set s [string range "x$text" 1 end]} {
        relation cardinality $s
        string length [set out [relation insert $s]]
        set out
    } {[string equal $result $text] && [relation cardinality $s] == $N}]
    unset -nocomplain s out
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

# The tuples with grp < 500.
proc wl_restrictwith {} {
    global N reps H
    set rows [makeRows $N 6]
    set exp [expected [range 0 $N]]
    set low [dict get $exp low]
    set lowSum [dict get $exp lowSum]
    set kel [bestOf $reps "restrictwith kel" {set r [relation create $H {*}$rows]} {
        relation restrictwith $r {$grp < 500}
    } {[relation cardinality $result] == $low
       && [sumOf [relation list $result val]] == $lowSum}]
    sqlite3 db :memory:
    sqliteTable db t $rows
    set sql [bestOf $reps "restrictwith SQLite" {} {
        db eval {SELECT * FROM t WHERE grp < 500}
    } {[llength $result] == 4 * $low
       && [sumOf [lmap {- - - v} $result {set v}]] == $lowSum}]
    db close
    set d [rowsToDict $rows]
    set tcl [bestOf $reps "restrictwith Tcl" {} {
        dict filter $d script {id t} {expr {[dict get $t grp] < 500}}
    } {[dict size $result] == $low
       && [sumOf [lmap t [dict values $result] {dict get $t val}]] == $lowSum}]
    report restrictwith ms $kel $sql $tcl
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

proc wl_insert-txn {} {
    global N
    report insert-txn ms {*}[insertRun txn [makeRows $N 7]] "one relvar eval / one transaction"
}

proc wl_insert-auto {} {
    global N
    report insert-auto ms {*}[insertRun auto [makeRows $N 7]] "each insert its own transaction"
}

# Deleting the tuples with grp < 500 from a relvar (or table, or dict) of
# N tuples.
proc wl_delete-half {} {
    global N reps H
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
# ::G through an association (kel), a foreign key with foreign_keys on and
# an index on the referring column (SQLite), a dict lookup (Tcl). A run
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
            CREATE INDEX r_grp ON r (grp);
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

proc wl_insert-assoc {} {
    global N opt
    lassign [insertRun auto [makeRows $N 7]] kel0 sql0 tcl0
    report insert-noassoc ms $kel0 $sql0 $tcl0 "autocommitted, no reference"
    lassign [assocRun $N 9] kel sql tcl capped notes
    report insert-assoc ms $kel $sql $tcl \
        [string trimleft "autocommitted, referring to 1,000 tuples; $notes" "; "]
    if {$capped} {
        section "assoc-overhead and the run at 10N skipped: a run stopped at\
                 -cap $opt(-cap) s"
        return
    }
    report assoc-overhead x [ratio $kel $kel0] [ratio $sql $sql0] [ratio $tcl $tcl0] \
        "time with the reference / without"
    if {$N <= 100000} {
        set big [expr {10 * $N}]
        lassign [assocRun $big 10] kel10 sql10 tcl10 capped notes
        report insert-assoc-x10 ms $kel10 $sql10 $tcl10 "$big inserts; $notes"
        if {!$capped} {
            report assoc-scaling x [ratio $kel10 $kel] [ratio $sql10 $sql] [ratio $tcl10 $tcl] \
                "time at 10N / at N (linear: 10)"
        }
    } else {
        section "insert-assoc at 10N skipped: only run when -size <= 100000"
    }
}

# relvar deleteone from the front of a 100,000-tuple relvar: the tuples
# were inserted in id order and ids 0, 1, 2, ... go first, up to 10,000
# calls or -cap seconds (checked every 100 calls); the figure is a call's
# mean over the calls made.
proc wl_deleteone {} {
    global reps H opt
    set size 100000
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
proc wl_store {} {
    global N reps H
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
    set rows [makeRows $N 11]
    set sum [dict get [expected [range 0 $N]] sum]
    try {
        foreach mode {auto txn} {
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
            " $kelBody {[relation cardinality $::S] == $N}]
            catch {relvar unset ::S}
            set sql [bestOf $reps "store-insert-$mode SQLite" "$clean
                sqlite3 db [list $sqlFile]
                db eval {PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;
                    CREATE TABLE r (id INTEGER PRIMARY KEY, name TEXT, grp INTEGER, val REAL)}
            " $sqlBody {[db eval {SELECT count(*), sum(val) FROM r}] eq [list $N $sum]}]
            eval $clean
            report store-insert-$mode ms $kel $sql n/a \
                "file, WAL / synchronous full, [expr {$mode eq "txn" ? "one transaction" : "autocommitted"}]"
        }
        # Opening a stored relvar of 10N tuples (1,000,000 by default)
        # against building it from a list of lists.
        set big [expr {10 * $N}]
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

# Memory per tuple at 1,000,000 tuples, each kind measured in a child
# process of its own so that no earlier workload's freed memory is reused.
# The child builds the rows (a list of name-value lists) and reads VmRSS,
# then builds the structure from them with the rows still alive and reads
# VmRSS again: the second delta is the cost beyond the values' own (values
# the structure shares with the rows are not counted again).
proc memChild {kind} {
    global H
    set n 1000000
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
        sqlite {
            sqlite3 db :memory:
            sqliteTable db t $rows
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

proc wl_memory {} {
    global opt
    set script [file normalize [info script]]
    foreach kind {relation relvar sqlite dict} {
        set args [list -memchild $kind]
        if {$opt(-build) ne ""} {
            lappend args -build $opt(-build)
        }
        lassign [exec [info nameofexecutable] $script {*}$args] own($kind) extra($kind)
    }
    report memory-relation B $extra(relation) $extra(sqlite) $extra(dict) \
        "bytes a tuple beyond the values' own, at 1,000,000 (values' own: [fmt $own(relation)])"
    report memory-relvar B $extra(relvar) $extra(sqlite) $extra(dict) \
        "relvar with identifier {id}"
}

# Per-call cost on small relations (10 and 100 tuples): a relation r of the
# usual heading whose grp values are all distinct and half below 500, and a
# relation s {id int w int} matching the upper half of r's ids. Each row
# checks one call of each system before timing it. (The restrictwith
# variables are named like the attributes, so this procedure has none of
# those names for its own.)
proc wl_percall {} {
    global reps H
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
        foreach {op expect kelBody kelCount sqlBody sqlCount tclBody tclCount} {
            restrictwith {$half}
            {relation restrictwith $r {$grp < 500}} {relation cardinality}
            {db eval {SELECT * FROM t WHERE grp < 500}} {apply {x {expr {[llength $x] / 4}}}}
            {dict filter $dR script {k t} {expr {[dict get $t grp] < 500}}} {dict size}
            join {$size - $half}
            {relation join $r $s} {relation cardinality}
            {db eval {SELECT t.id, t.name, t.grp, t.val, u.w FROM t JOIN u ON t.id = u.id}}
            {apply {x {expr {[llength $x] / 5}}}}
            {
                set out {}
                dict for {k t} $dR {
                    if {[dict exists $dS $k]} {
                        lappend out [dict merge $t [dict get $dS $k]]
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

# ---- main ---------------------------------------------------------------

if {$opt(-memchild) ne ""} {
    memChild $opt(-memchild)
    exit 0
}

set run [expr {$opt(-only) eq {} ? $workloadNames : $opt(-only)}]
puts "kel [package present kel] against SQLite [sqlite3 -version] and Tcl [info patchlevel]:\
      N = $N, best of $reps"
foreach name $workloadNames {
    if {$name in $run} {
        wl_$name
    }
}

set header {workload unit kel SQLite Tcl kel/SQLite kel/Tcl note}
puts ""
puts [format "%-20s %-4s %10s %10s %10s %10s %8s  %s" {*}$header]
foreach row $table {
    puts [format "%-20s %-4s %10s %10s %10s %10s %8s  %s" {*}$row]
}
if {$opt(-out) ne ""} {
    set f [open $opt(-out) w]
    puts $f "# kel [package present kel], SQLite [sqlite3 -version], Tcl [info patchlevel], N = $N, best of $reps"
    puts $f [join $header \t]
    foreach row $table {
        puts $f [join $row \t]
    }
    close $f
}
