# fastpath-workload.tcl -- The workload of fastpath.test: random relations
# of nasty spellings through the operators with fast paths and the string
# forms, every result and error printed one per line.
#
#   tclsh fastpath-workload.tcl seed size
package require kel
namespace import ::kel::relation ::kel::tuple
set seed [lindex $argv 0]
set size [lindex $argv 1]
expr {srand($seed)}
proc pick {list} { lindex $list [expr {int(rand() * [llength $list])}] }
proc chance {p} { expr {rand() < $p} }

# Spellings of small ints, of doubles and strings; each value may be
# shimmered to a list before it is used.
proc intValue {} {
    set k [expr {int(rand() * 12)}]
    set v [pick [list $k [format 0x%x $k] " $k " +$k [format 0o%o $k] $k]]
    if {[chance 0.03]} { set v "" }
    if {[chance 0.2]} { llength $v }
    return $v
}
proc doubleValue {} {
    set k [expr {int(rand() * 6)}]
    set v [pick [list $k.0 [expr {$k * 10}]e-1 $k $k.00 [expr {$k * 100}]e-2]]
    if {$k == 0} { set v [pick {0.0 -0.0 0 -0 0e5}] }
    if {$k == 5} { set v [pick {1e2 100.0 100 1E2 +100}] }
    if {[chance 0.03]} { set v "" }
    if {[chance 0.2]} { llength $v }
    return $v
}
proc stringValue {} {
    set v [pick [list "" a "a b" "\{" "\}" "\\" "\"" "#x" "\u00e9t\u00e9" "a\{b\}" "x\ty" "q \"r\"" "\\\{" abc a]]
    if {[chance 0.2]} { catch {llength $v} }
    return $v
}
proc nestedTuple {} { list t [intValue] }
proc nestedRelation {} {
    set body {}
    foreach s [lsort -unique [list [stringValue] [stringValue]]] { lappend body [list r $s] }
    return $body
}

set H1 [list k int {s v} string d double n {Tuple {t int}}]
set H2 [list k int d double {w\{} string m {Relation {r string}}]
proc tuple1 {} {
    list k [intValue] {s v} [stringValue] d [doubleValue] n [nestedTuple]
}
proc tuple2 {} {
    list k [intValue] d [doubleValue] {w\{} [stringValue] m [nestedRelation]
}
set r1 [relation create $H1]
set r2 [relation create $H2]
for {set i 0} {$i < $size} {incr i} {
    set r1 [relation uinsert $r1 [tuple1]]
    set r2 [relation uinsert $r2 [tuple2]]
}
set out {}
proc emit {label script} {
    upvar out out
    if {[catch {uplevel 1 $script} result]} {
        set result [list ERROR $result $::errorCode]
    }
    # One line per result: a newline inside a result is shown as \n.
    lappend out [string map [list \n \\n] [list $label $result]]
}
# Fresh objects of the two operands, parsed from their strings.
emit r1 {set r1}
emit r2 {set r2}

# The join family on shared attributes (k d), and -using.
emit join {relation join $r1 $r2}
emit join-using {relation join $r1 [relation project $r2 k {w\{}] -using {k k}}
emit join-using-error {relation join $r1 $r2 -using {k k}}
emit semijoin {relation semijoin $r1 $r2}
emit semijoin-back {relation semijoin $r2 $r1}
emit semiminus {relation semiminus $r1 $r2}
emit semiminus-back {relation semiminus $r2 $r1 -using {k k}}
emit compose {relation compose $r1 $r2}
emit nested-join {relation join $r1 [relation project $r1 n {s v}]}
set half [relation semiminus [relation project $r2 k] $r1]
emit times {relation times $half [relation project $r2 {w\{}]}

# Set operators on derived results (their index built on first use).
set part [relation semijoin $r2 $r1]
emit intersect {relation intersect $r1 $part}
emit minus {relation minus $r1 $part}
emit union {relation union $part $r1}
emit is {list [relation is $part == $r1] [relation is $part subsetof $r1] [relation is [relation minus $r1 $part] < $r1]}
set sj [relation semijoin $r2 $r1]
emit insert-dup {relation insert $sj [lindex [relation body $sj] end]}
emit insert-new {relation insert [relation semiminus $r2 $r1] [tuple1]}
emit uinsert {relation uinsert [relation minus $r1 $part] {*}[lrange [relation body $r1] 0 5]}

# Grouping, summaries and tags.
emit group {relation group $r1 G {s v} n}
emit group-d {relation group $r1 G k}
emit summarizeby {relation summarizeby $r1 k s C int {[relation cardinality $s]} L string {[relation list $s {s v}]}}
emit summarizeby-2 {relation summarizeby $r1 {k d} s C int {[relation cardinality $s]}}
emit summarizeby-n {relation summarizeby $r1 n s C int {[relation cardinality $s]}}
emit summarize {relation summarize $r1 [relation project $r2 k d] s C int {[relation cardinality $s]} B string {[relation body $s]}}
emit summarize-error {relation summarizeby $r1 k s C int {[relation cardinality $s] + [error boom]}}
emit tag-within {relation tag $r1 T -within {k}}
emit tag-within-2 {relation tag $r1 T -ascending [list {s v}] -within {d k}}
emit tag {relation tag $r2 T -descending {d k}}

# The string form: texts spelled by hand, some broken.
set text [list $H1 [relation body $r1]]
emit parse {relation insert [string range "x$text" 1 end]}
set flat [list {a int {b c} string d double} [list \
    [list a [intValue] {b c} [stringValue] d [doubleValue]] \
    [list {b c} [stringValue] a [intValue] d [doubleValue]] \
    [list a [intValue] d [doubleValue] {b c} [stringValue]]]]
emit parse-flat {relation insert [string range "x$flat" 1 end]}
foreach variant {
    {{a int b string} {{a 1 b x} {a 2 b y}}}
    {{a int b string} {{a 1 b x} {a 0x1 b x}}}
    {{a int b string} {{a 1 b x} {a z b y}}}
    {{a int b string} {{a 1 b x} {a 2 c y}}}
    {{a int b string} {{a 1 b x} {a 2}}}
    {{a int b string} {{a 1 b x} {a 2 b y a 3}}}
    {{a int b string} {{a 1 b x} {a 2 b}}}
    {{a int b string} {{a 1 b "x y"} {a 2 b {p q}}}}
    {{a int b string} {{a 1 b x\ y} {a 2 b \{}}}
    {{a int b string} {{a 1 b x} {a 2 b y}} }
    {{a int b string}}
    {{a int a string} {}}
    {{a int b bogus} {{a 1 b x}}}
    {{a int b string} {} extra}
    {{a double} {{a 1e2} {a 100.0}}}
    {{a double} {{a 0.0} {a -0.0}}}
    {{a double} {{a 1.5} {a nan}}}
    {{a wideInt b long} {{a 9223372036854775807 b -1} {a -9223372036854775808 b 0x7fffffff}}}
    {{a boolean} {{a yes} {a true}}}
    {{a int b string} {{a {} b {}} {a 1 b {}}}}
    {{a int b string} {{a 1 b "x"y"}}}
    {{a int b string} {{a 1 b x}{a 2 b y}}}
    {{} {{} {}}}
    {{} {{}}}
    {{{x y} int} {{{x y} 1} {{x y} 2}}}
    {{a int} {{a 1} {a 2} {a 3} {a 01}}}
    {{a int b string} {  {a 1 b x}   {a 2 b y}  }}
    {{a int b string} {{a 1 b x} # {a 2 b y}}}
    {{a int b string} {{a 1 b #x}}}
} {
    emit parse-variant [list relation insert [string range "x$variant" 1 end]]
}
# Unbalanced texts.
set good {{a int b string} {{a 1 b x} {a 2 b y}}}
foreach variant [list "$good\}" "\{$good" [string range $good 0 end-2] "$good \"" \
                     [string map {x \\} $good] [string map {x \\\{} $good]] {
    emit parse-unbalanced [list relation insert [string range "x$variant" 1 end]]
}
# Randomly damaged texts of a real relation.
set whole [list $H2 [relation body $r2]]
for {set i 0} {$i < 30} {incr i} {
    set at [expr {int(rand() * [string length $whole])}]
    set damaged [string replace $whole $at $at [pick [list "" "\{" "\}" " " "\\" "\"" x 0 "\n"]]]
    emit damaged-$i [list relation insert [string range "x$damaged" 1 end]]
}
# Random texts for the scanner: scalar headings with awkward names, tuples
# in any attribute order, any separators, braced and bare words, and small
# damages, each parsed and printed (or its error).
proc separator {} { pick [list " " " " "  " "\t" "\n" " \r\n " "\v" "\f"] }
proc word {text} {
    if {$text eq "" || [regexp {[ \t\n\r\v\f\{\}\"\\;$\[\]]} $text] || [string index $text 0] eq "#" || [chance 0.3]} {
        return "\{$text\}"
    }
    return $text
}
set names [list a {b c} x_1 \u00e9 {d{e}f} {g#} {#h}]
set types {int string double long wideInt boolean list}
for {set i 0} {$i < 60} {incr i} {
    set degree [expr {1 + int(rand() * 3)}]
    set attrs [lrange [lsort -command {apply {{a b} {expr {rand() < 0.5 ? -1 : 1}}}} $names] 0 [expr {$degree - 1}]]
    set heading {}
    foreach a $attrs { lappend heading $a [pick $types] }
    set tuples {}
    for {set t 0} {$t < int(rand() * 5)} {incr t} {
        set pairs {}
        foreach {a type} $heading {
            switch $type {
                int - long - wideInt { set v [intValue] }
                double { set v [doubleValue] }
                boolean { set v [pick {0 1 yes no true false on off {}}] }
                default { set v [stringValue] }
            }
            lappend pairs "[word $a][separator][word $v]"
        }
        if {[chance 0.5]} { set pairs [lreverse $pairs] }
        lappend tuples "\{[join $pairs [separator]]\}"
    }
    set text "[separator]\{$heading\}[separator]\{[join $tuples [separator]]\}"
    if {[chance 0.3]} {
        set at [expr {int(rand() * [string length $text])}]
        set text [string replace $text $at $at [pick [list "" "\{" "\}" " " "\"" x 1 "#"]]]
    }
    emit scan-$i [list relation insert [string range "x$text" 1 end]]
}

# relation create from name-value lists (list objects), good and bad.
for {set i 0} {$i < 20} {incr i} {
    set lists {}
    for {set t 0} {$t < 4} {incr t} {
        set nv [lrange [tuple1] 0 end-2]
        switch [expr {int(rand() * 40)}] {
            0 { lappend nv k 1 }
            1 { set nv [lrange $nv 0 end-2] }
            2 { lset nv 0 K }
            3 { lset nv 4 {s v} }
            4 { lset nv 5 notadouble }
            5 { set nv [lreverse $nv] }
        }
        lappend lists $nv
    }
    emit create-$i [list relation create [lrange $H1 0 end-2] {*}$lists]
}

# Bulk fills (relation create, table, fromdicts, the string form) of many
# tuples: some equal to earlier ones under other spellings, some rows bad,
# so that the first fault in row order and the place errorInfo gives it are
# compared too.
proc spellInt {k} { pick [list $k [format 0x%x $k] " $k " +$k $k] }
proc spellDouble {k} { pick [list $k.0 [expr {$k * 10}]e-1 $k [expr {$k * 100}]e-2] }
proc emitWhere {label script} {
    upvar out out
    if {[catch {uplevel 1 $script} result]} {
        set result [list ERROR $result $::errorCode [lrange [split $::errorInfo \n] 0 1]]
    }
    lappend out [string map [list \n \\n] [list $label $result]]
}
set H3 [list k int d double s string n {Tuple {t int}}]
for {set i 0} {$i < 40} {incr i} {
    set pool {}
    for {set p 0} {$p < 6} {incr p} {
        lappend pool [list [expr {int(rand() * 12)}] [expr {int(rand() * 4)}] [stringValue] [expr {int(rand() * 3)}]]
    }
    set count [expr {2 + int(rand() * 60)}]
    set dupP [pick {0 0 0.05 0.3}]
    set bad [expr {[chance 0.4] ? int(rand() * $count) : -1}]
    set nvs {}
    set rows {}
    for {set t 0} {$t < $count} {incr t} {
        if {![chance $dupP]} {
            set params [list $t [expr {int(rand() * 4)}] [stringValue] [expr {int(rand() * 3)}]]
        } else {
            set params [pick $pool]
        }
        lassign $params k d sv n
        set nv [list k [spellInt $k] d [spellDouble $d] s $sv n [list t [spellInt $n]]]
        set row [list [dict get $nv k] [dict get $nv d] $sv [dict get $nv n]]
        switch [expr {$t == $bad ? int(rand() * 4) : -1}] {
            0 { lset nv 1 notanint; lset row 0 notanint }
            1 { set nv [lrange $nv 0 end-2]; set row [lrange $row 0 end-1] }
            2 { lset nv 7 {t x}; lset row 3 {t x} }
            3 { lset nv 2 K }
        }
        if {[chance 0.3]} { llength [lindex $nv 1] }
        lappend nvs $nv
        lappend rows $row
    }
    emitWhere bulk-create-$i {relation create $H3 {*}$nvs}
    emitWhere bulk-table-$i {relation table $H3 {*}$rows}
    emitWhere bulk-fromdicts-$i {relation fromdicts $H3 $nvs}
    set text [list $H3 $nvs]
    emitWhere bulk-text-$i {relation insert [string range "x$text" 1 end]}
    set flat [list [lrange $H3 0 end-2] [lmap nv $nvs {lrange $nv 0 end-2}]]
    emitWhere bulk-flat-$i {relation insert [string range "x$flat" 1 end]}
}

# Mass deletes from relvars with two identifiers (one on a nested
# attribute) and a referring relvar: the remaining value, then lookups and
# inserts that only sound indexes answer rightly.
namespace import ::kel::relvar
for {set i 0} {$i < 6} {incr i} {
    catch {relvar constraint delete ::A$i}
    relvar create ::D$i [list k int s string n {Tuple {t int}}] k {s n}
    relvar create ::E$i [list e int k int] e
    relvar association ::A$i ::E$i k * ::D$i k 1
    set count [expr {10 + int(rand() * 300)}]
    for {set t 0} {$t < $count} {incr t} {
        catch {relvar insert ::D$i [list k [spellInt $t] s [stringValue]$t n [list t [spellInt [expr {$t % 7}]]]]}
    }
    relvar insert ::E$i [list e 1 k 0]
    set limit [expr {int(rand() * 8)}]
    emit delete-$i [list relvar delete ::D$i t [format {[tuple extract $t k] %% 8 >= %d && [tuple extract $t k] != 0} $limit]]
    emit deleted-$i [list set ::D$i]
    set probes {}
    for {set t 0} {$t < $count} {incr t} {
        lappend probes [relation cardinality [relvar restrictone ::D$i k [spellInt $t]]]
        lappend probes [catch {relvar insert ::D$i [list k [spellInt $t] s x$t n {t 0}]}]
    }
    emit probes-$i [list set probes]
    emit deleted-again-$i [list set ::D$i]
    emit delete-all-$i [list relvar delete ::D$i t {[tuple extract $t k] != 0}]
    emit deleted-all-$i [list set ::D$i]
}

# Joins on one int attribute, spelled every way: keys distinct on one
# side or repeated on both (chains), and a side holding an empty value.
set J1 [relation create {k int a string}]
set J2 [relation create {k int b string}]
set J3 [relation create {k int c string}]
for {set t 0} {$t < $size} {incr t} {
    set J1 [relation uinsert $J1 [list k [spellInt [expr {int(rand() * $size)}]] a [stringValue]$t]]
    set J2 [relation uinsert $J2 [list k [spellInt $t] b [stringValue]]]
    set J3 [relation uinsert $J3 [list k [spellInt [expr {int(rand() * $size / 3)}]] c $t]]
}
set J4 [relation uinsert $J2 [list k "" b empty]]
foreach {label script} {
    int-join {relation join $J1 $J2}
    int-join-back {relation join $J2 $J1}
    int-join-chains {relation join $J1 $J3}
    int-join-empty {relation join $J1 $J4}
    int-join-empty-back {relation join $J4 $J3}
    int-compose {relation compose $J1 $J3}
    int-semijoin {relation semijoin $J3 $J1}
    int-semiminus {relation semiminus $J2 $J1}
} {
    emit $label $script
}

# Strings generated from relations whose values need quoting.
emit generate {relation extend $r1 t X string {[tuple extract $t {s v}]\{}}
puts [join $out \n]
